#ifndef AVI_RELABEL_CLI_RELABEL_H
#define AVI_RELABEL_CLI_RELABEL_H

#include "avi_patch/native_char.h"

/// The whole run on the arguments the platform's start-up gives: the usage text or one
/// line per file, then the prompt and the wait. own_name stands in the usage text when
/// the list holds no program name at all. Returns the exit status: 1 when a file could
/// not be changed, else 0; an interruption ends the program instead.
int relabel_files(int argc, NativeChar** argv, const NativeChar* own_name);

#endif  // AVI_RELABEL_CLI_RELABEL_H
