#ifndef AVI_RELABEL_CLI_CONSOLE_H
#define AVI_RELABEL_CLI_CONSOLE_H

// How console output differs between platforms; console_posix.cpp and
// console_win32.cpp implement this header.

#include "avi_patch/native_file.h"

/// Writes text, a UTF-8 text of the message table, to standard output in the platform's
/// form, with name in place of its "%s" (name may be nullptr when text has no "%s").
/// On a terminal or a console it leaves the program now; into a file or a pipe it may
/// wait for more. A failed write changes nothing about the run, so nothing is returned.
void print_text(const char* text, const NativeChar* name);

/// Writes out all output still held. Gives up, dropping it, when an interruption ends a
/// wait for the reader of the output.
void flush_output();

#endif  // AVI_RELABEL_CLI_CONSOLE_H
