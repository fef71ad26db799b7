#ifndef AVI_RELABEL_AVI_PATCH_ACCESS_POSIX_H
#define AVI_RELABEL_AVI_PATCH_ACCESS_POSIX_H

// The access check of a file that was looked at (look_posix.h), on POSIX:
// whether the user could open it for reading and writing, asked without
// opening it for writing, also where a sandbox refuses the access calls.

#include "avi_patch/look_posix.h"

/// Returns whether the user may read and write the file look found, as an open for both
/// would judge it (the mode, a read-only mount, an append-only or immutable file).
bool allowed(UsableCalls& usable, const Look& look);

#endif  // AVI_RELABEL_AVI_PATCH_ACCESS_POSIX_H
