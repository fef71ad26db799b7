#ifndef AVI_RELABEL_CLI_CONSOLE_H
#define AVI_RELABEL_CLI_CONSOLE_H

// How console output differs between platforms; console_posix.cpp and
// console_win32.cpp implement this header.

#include "avi_patch/native_file.h"

/// Writes text, a UTF-8 text of the message table, to standard output in the platform's
/// form, with name in place of its "%s" (name may be nullptr when text has no "%s").
/// Where the platform wants each text on screen at once, it leaves the program now.
/// A failed write changes nothing about the run, so nothing is returned.
void print_text(const char* text, const NativeChar* name);

#endif  // AVI_RELABEL_CLI_CONSOLE_H
