// The Windows side of native_file.h: GetFullPathNameW, CreateFileW, GetFileType,
// ReadFile and WriteFile at an explicit 64-bit offset, CloseHandle.
#include "avi_patch/native_file.h"

#include <windows.h>

#include <cwchar>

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

// Whether a full path names a device or a pipe rather than a file on a disk or
// a share: the device namespace \\.\ (where CON, COM1, LPT1 and every other
// reserved name resolve to, and \\.\pipe\), a pipe named through the system's
// own namespace (\\?\pipe\, \??\pipe\), or a pipe of another machine
// (\\SERVER\pipe\). Opening one runs a driver or takes a pipe server's client
// slot, so it is refused before it is opened.
bool names_device_or_pipe(const wchar_t* full) {
  if (starts_with(full, L"\\\\.\\")) return true;
  if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\??\\")) {
    return starts_with(full + 4, L"pipe\\");
  }
  if (!starts_with(full, L"\\\\")) return false;
  const wchar_t* share = std::wcschr(full + 2, L'\\');
  return share != nullptr && starts_with(share + 1, L"pipe\\");
}

// Returns, in buffer or as name itself, the name to hand to CreateFileW, or
// nullptr for a device or a pipe. A name already in the system's own namespace
// (\\?\, \??\) goes as it is. The plain form of any other takes fewer than
// MAX_PATH letters once it is made full; a longer one goes as its full path,
// dots and slashes resolved as the plain form resolves them, behind \\?\ (or
// \\?\UNC for a share), which lifts the limit. A name that cannot be resolved
// goes as it is, and the open fails.
const wchar_t* name_to_open(const wchar_t* name,
                            wchar_t (&buffer)[longest_prefix + longest_path + 1]) {
  if (starts_with(name, L"\\\\?\\") || starts_with(name, L"\\??\\")) {
    return names_device_or_pipe(name) ? nullptr : name;
  }
  wchar_t* full = buffer + longest_prefix;
  DWORD length = GetFullPathNameW(name, longest_path + 1, full, nullptr);
  if (length == 0 || length > longest_path) return name;
  if (names_device_or_pipe(full)) return nullptr;
  if (length < MAX_PATH) return name;
  if (full[0] != L'\\' || full[1] != L'\\') return behind(L"\\\\?\\", 4, full);
  // \\server\share\... becomes \\?\UNC\server\share\...
  return behind(L"\\\\?\\UNC", 7, full + 1);
}

}  // namespace

NativeFile open_regular_file(const wchar_t* name) {
  wchar_t buffer[longest_prefix + longest_path + 1];
  const wchar_t* path = name_to_open(name, buffer);
  if (path == nullptr) return no_file;
  // Shared for reading, writing and deleting, so that another program may go on
  // using the file, also renaming or deleting it: the tool needs nothing of the
  // name once the file is open. OPEN_EXISTING never creates or truncates. A
  // directory, a read-only file and a file held without sharing fail here.
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

// Windows ends a program from outside only through TerminateProcess, which nothing
// holds off, and through the console's interruptions, which wait for the whole file.
void begin_rewrite() {}

void end_rewrite() {}

bool close_file(NativeFile file) { return CloseHandle(handle_of(file)) != 0; }
