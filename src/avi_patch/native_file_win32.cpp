// The Windows side of native_file.h: GetFullPathNameW, CreateFileW, GetFileType,
// ReadFile and WriteFile at an explicit 64-bit offset, CloseHandle.
#include "avi_patch/native_file.h"

#include <windows.h>

#include <cwchar>

#include "avi_patch/win32_names.h"

namespace {

HANDLE handle_of(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

// A synchronous handle reads and writes at the offset an OVERLAPPED names.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// The longest path the system takes, in letters, and room for what the \\?\UNC
// form puts before a full path.
constexpr DWORD longest_path = 32767;
constexpr DWORD longest_prefix = 8;

bool starts_with(const wchar_t* text, const wchar_t* start) {
  return _wcsnicmp(text, start, std::wcslen(start)) == 0;
}

// Puts the length letters of prefix just before path, which has room for them.
// Returns where the prefixed path begins.
wchar_t* behind(const wchar_t* prefix, std::size_t length, wchar_t* path) {
  std::wmemcpy(path - length, prefix, length);
  return path - length;
}

// Returns, in buffer or as name itself, the name to hand to CreateFileW, or
// nullptr when it names anything but a file on a disk or a share
// (names_disk_file): a device, a pipe, a whole volume. A name already in the
// system's own namespace (\\?\, \??\) goes as it is. Any other is judged by its
// full path, dots and slashes resolved as CreateFileW resolves them; its plain
// form goes when that full path takes fewer than MAX_PATH letters, a longer one
// goes as its full path behind \\?\ (or \\?\UNC for a share), which lifts the
// limit. A name that cannot be resolved is refused.
const wchar_t* name_to_open(const wchar_t* name,
                            wchar_t (&buffer)[longest_prefix + longest_path + 1]) {
  if (starts_with(name, L"\\\\?\\") || starts_with(name, L"\\??\\")) {
    return names_disk_file(name) ? name : nullptr;
  }
  wchar_t* full = buffer + longest_prefix;
  DWORD length = GetFullPathNameW(name, longest_path + 1, full, nullptr);
  if (length == 0 || length > longest_path || !names_disk_file(full)) return nullptr;
  if (length < MAX_PATH) return name;
  if (full[0] != L'\\') return behind(L"\\\\?\\", 4, full);
  // \\.\C:\... and \\?\C:\... (from //?/C:/...) become \\?\C:\..., taken as it is.
  if (full[2] == L'.' || full[2] == L'?') {
    full[2] = L'?';
    return full;
  }
  // \\server\share\... becomes \\?\UNC\server\share\...
  return behind(L"\\\\?\\UNC", 7, full + 1);
}

}  // namespace

NativeFile open_regular_file(const wchar_t* name, const volatile std::sig_atomic_t&) {
  // The 32-bit program on 64-bit Windows would find C:\Windows\System32\x.avi in
  // C:\Windows\SysWOW64 and report the name given: a name means the file it names.
  // The redirection is off only while the name is resolved and opened, and on
  // again for whatever the system loads for the program. Elsewhere the calls
  // fail and change nothing.
  void* redirection = nullptr;
  bool redirection_off = Wow64DisableWow64FsRedirection(&redirection) != 0;
  wchar_t buffer[longest_prefix + longest_path + 1];
  const wchar_t* path = name_to_open(name, buffer);
  // Shared for reading, writing and deleting, so that another program may go on
  // using the file, also renaming or deleting it: the tool needs nothing of the
  // name once the file is open. OPEN_EXISTING never creates or truncates. A
  // directory, a read-only file and a file held without sharing fail here.
  HANDLE file = path == nullptr ? INVALID_HANDLE_VALUE
                                : CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                  FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                              nullptr);
  if (redirection_off) Wow64RevertWow64FsRedirection(redirection);
  if (file == INVALID_HANDLE_VALUE) return no_file;
  // Whatever else opened (a device under a name not seen above) is released unused.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return no_file;
  }
  return reinterpret_cast<NativeFile>(file);
}

std::ptrdiff_t read_at(NativeFile file, std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED where = at(offset + done);
    DWORD n = 0;
    if (!ReadFile(handle_of(file), buffer + done, static_cast<DWORD>(size - done), &n, &where)) {
      // A read at or past the end of the file fails with this error on a handle
      // that names its offset; it is the end of the file, not a failure.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  return static_cast<std::ptrdiff_t>(done);
}
bool write_at(NativeFile file, std::uint64_t offset, const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED where = at(offset + done);
    DWORD n = 0;
    if (!WriteFile(handle_of(file), bytes + done, static_cast<DWORD>(size - done), &n, &where) ||
        n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

bool close_file(NativeFile file) { return CloseHandle(handle_of(file)) != 0; }
