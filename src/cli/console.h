#ifndef AVI_RELABEL_CLI_CONSOLE_H
#define AVI_RELABEL_CLI_CONSOLE_H

// How console output differs between platforms; console_posix.cpp and
// console_win32.cpp implement this header.

/// Called after each whole text: writes it out where the platform wants every text
/// on screen at once, and leaves it to the stream's own buffering elsewhere.
void text_finished();

#endif  // AVI_RELABEL_CLI_CONSOLE_H
