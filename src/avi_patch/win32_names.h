#ifndef AVI_RELABEL_AVI_PATCH_WIN32_NAMES_H
#define AVI_RELABEL_AVI_PATCH_WIN32_NAMES_H

// Which Windows names may be opened: the forms that name a file on a disk or a
// share, and nothing else (file_system_win32.cpp, win32_names.cpp).

/// Returns true when path, a full path (as GetFullPathNameW makes it) or a name in the
/// system's own namespace (\\?\, \??\), names a file on a disk or a share: a drive path
/// (C:\...), a share's path (\\server\share\..., none of the pipe, mailslot and IPC$ shares),
/// or behind \\?\, \??\ or \\.\ a drive path, UNC\server\share\... or Volume{GUID}\...
/// below the volume's root. Returns false for every other form: devices (\\.\COM1,
/// \\?\NUL, \\?\PhysicalDrive0), whole volumes (\\?\C:), pipes and mailslots, and the
/// system's object namespace (\\?\GLOBALROOT\...).
bool names_disk_file(const wchar_t* path);

#endif  // AVI_RELABEL_AVI_PATCH_WIN32_NAMES_H
