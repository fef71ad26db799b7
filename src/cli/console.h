#ifndef AVI_RELABEL_CLI_CONSOLE_H
#define AVI_RELABEL_CLI_CONSOLE_H

// How console output differs between platforms; console_posix.cpp and
// console_win32.cpp implement this header.

#include "avi_patch/native_char.h"

/// Writes text, a UTF-8 text of the message table, to standard output in the platform's
/// form, with name in place of its "%s" (name may be nullptr when text has no "%s").
/// On a terminal or a console it leaves the program now; into a file or a pipe it may
/// wait for more. A failed write changes nothing about the run, so nothing is returned.
void print_text(const char* text, const NativeChar* name);

/// Writes out all output still held, waiting for its reader as a blocking write does
/// until note_output_interruption is called.
void flush_output();

/// Tells the output that an interruption came; safe to call in a signal handler. From
/// the first on, output that is not a file waits for its reader only while the reader
/// takes something at least every two seconds, and is given up after that (on POSIX
/// between pieces that end at a line end, unless a line is longer than a piece); from
/// the second on, the rest is given up at once. Into a file all of it is written.
void note_output_interruption();

/// Reads one character of standard input, and as much more as the C library's getchar
/// takes with it: on a terminal the whole line. Waits also where standard input was
/// handed down non-blocking. Returns false at the end of input or when it cannot be read.
bool read_one_character();

#endif  // AVI_RELABEL_CLI_CONSOLE_H
