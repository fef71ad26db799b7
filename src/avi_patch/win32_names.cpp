#include "avi_patch/win32_names.h"

#include <cwchar>
#include <cwctype>

namespace {

bool starts_with(const wchar_t* text, const wchar_t* start) {
  for (; *start != L'\0'; ++text, ++start) {
    if (std::towlower(*text) != std::towlower(*start)) return false;
  }
  return true;
}

bool is_separator(wchar_t c) { return c == L'\\'; }

// Whether path starts with a drive letter, a colon and a separator: C:\.
bool is_drive_path(const wchar_t* path) {
  return ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
         path[1] == L':' && is_separator(path[2]);
}

// Whether path is server\share\name: a server, a share that is none of pipe,
// mailslot and IPC$ (a share of those names opens a pipe or a mailslot of that
// server; IPC$ reaches its pipes over SMB), and something below the share.
bool is_share_path(const wchar_t* path) {
  const wchar_t* share = std::wcschr(path, L'\\');
  if (share == nullptr || share == path) return false;
  ++share;
  const wchar_t* below = std::wcschr(share, L'\\');
  if (below == nullptr || below == share || below[1] == L'\0') return false;
  return !starts_with(share, L"pipe\\") && !starts_with(share, L"mailslot\\") &&
         !starts_with(share, L"IPC$\\");
}

// Whether path is Volume{GUID}\name: a volume by its GUID and a path below its root.
bool is_volume_path(const wchar_t* path) {
  if (!starts_with(path, L"Volume{")) return false;
  const wchar_t* guid = path + 7;
  for (int i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? guid[i] != L'-' : !std::iswxdigit(guid[i])) return false;
  }
  return guid[36] == L'}' && is_separator(guid[37]) && guid[38] != L'\0';
}

}  // namespace

bool names_disk_file(const wchar_t* path) {
  if (starts_with(path, L"\\\\?\\") || starts_with(path, L"\\??\\") ||
      starts_with(path, L"\\\\.\\")) {
    const wchar_t* rest = path + 4;
    if (starts_with(rest, L"UNC\\")) return is_share_path(rest + 4);
    return is_drive_path(rest) || is_volume_path(rest);
  }
  if (starts_with(path, L"\\\\")) return is_share_path(path + 2);
  return is_drive_path(path);
}
