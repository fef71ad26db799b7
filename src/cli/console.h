#ifndef AVI_RELABEL_CLI_CONSOLE_H
#define AVI_RELABEL_CLI_CONSOLE_H

// What the console needs that differs between platforms; console_posix.cpp and
// console_win32.cpp implement this header.

/// Sets up the standard streams before the first text is written.
void prepare_console();

/// Called after each whole text: writes it out where the platform wants every text
/// on screen at once, and leaves it to the stream's own buffering elsewhere.
void text_finished();

#endif  // AVI_RELABEL_CLI_CONSOLE_H
