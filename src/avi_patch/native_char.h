#ifndef AVI_RELABEL_AVI_PATCH_NATIVE_CHAR_H
#define AVI_RELABEL_AVI_PATCH_NATIVE_CHAR_H

// The unit of a file name as each platform hands it over: what the start-up
// gives the program and what the file system and the console take.

#if defined(_WIN32)
/// A letter of a file name as the system takes it: UTF-16 on Windows, so that a name in
/// any script opens.
using NativeChar = wchar_t;
#else
/// A byte of a file name as the system takes it: the name's own bytes on POSIX.
using NativeChar = char;
#endif

#endif  // AVI_RELABEL_AVI_PATCH_NATIVE_CHAR_H
