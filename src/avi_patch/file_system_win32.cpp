// The Windows side of file_system.h: GetFullPathNameW, CreateFileW, GetFileType,
// GetFileSizeEx, DuplicateHandle, ReadFile and WriteFile at an explicit 64-bit
// offset, CloseHandle.
#include "avi_patch/file_system.h"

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
// full path, dots and slashes resolved as CreateFileW resolves them, and that
// full path is what is opened, behind \\?\ (or \\?\UNC for a share), so that
// the system parses the name no second time: the name checked is the name
// opened, whatever its length. (Windows 7 makes C:\folder\CONIN$ of CONIN$,
// which its plain form would open as the console.) A name that cannot be
// resolved is refused.
const wchar_t* name_to_open(const wchar_t* name,
                            wchar_t (&buffer)[longest_prefix + longest_path + 1]) {
  if (starts_with(name, L"\\\\?\\") || starts_with(name, L"\\??\\")) {
    return names_disk_file(name) ? name : nullptr;
  }
  wchar_t* full = buffer + longest_prefix;
  DWORD length = GetFullPathNameW(name, longest_path + 1, full, nullptr);
  if (length == 0 || length > longest_path || !names_disk_file(full)) return nullptr;
  if (full[0] != L'\\') return behind(L"\\\\?\\", 4, full);
  // \\.\C:\..., \\.\UNC\... and \\?\C:\... (from //?/C:/...) go behind \\?\.
  if (full[2] == L'.' || full[2] == L'?') {
    full[2] = L'?';
    return full;
  }
  // \\server\share\... becomes \\?\UNC\server\share\...
  return behind(L"\\\\?\\UNC", 7, full + 1);
}

// The size of file in bytes, or the largest size when the system cannot tell,
// so that the read decides.
std::uint64_t size_of(HANDLE file) {
  LARGE_INTEGER size;
  return GetFileSizeEx(file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : UINT64_MAX;
}

class SystemFileSystem final : public FileSystem {
 public:
  CheckOpen open_for_check(const wchar_t* name, std::uint64_t least_size,
                           const volatile std::sig_atomic_t&, CheckedFile& checked) override {
    // The 32-bit program on 64-bit Windows would find C:\Windows\System32\x.avi in
    // C:\Windows\SysWOW64 and report the name given: a name means the file it
    // names. The redirection is off only while the name is resolved and opened,
    // and on again for whatever the system loads for the program. Elsewhere the
    // calls fail and change nothing.
    void* redirection = nullptr;
    bool redirection_off = Wow64DisableWow64FsRedirection(&redirection) != 0;
    wchar_t buffer[longest_prefix + longest_path + 1];
    const wchar_t* path = name_to_open(name, buffer);
    // Opened for reading and writing at once: Windows has no check of the
    // rights that a later open would be given. Shared for reading, writing and
    // deleting, so that another program may go on using the file, also renaming
    // or deleting it: the tool needs nothing of the name once the file is open.
    // OPEN_EXISTING never creates or truncates. A directory, a read-only file and
    // a file held without sharing fail here.
    HANDLE file = path == nullptr ? INVALID_HANDLE_VALUE
                                  : CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                    FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                                nullptr);
    if (redirection_off) Wow64RevertWow64FsRedirection(redirection);
    if (file == INVALID_HANDLE_VALUE) return CheckOpen::Refused;
    // Whatever else opened (a device that a drive letter or a link leads to) is
    // released unused.
    if (GetFileType(file) != FILE_TYPE_DISK) {
      CloseHandle(file);
      return CheckOpen::Refused;
    }
    if (size_of(file) < least_size) {
      CloseHandle(file);
      return CheckOpen::TooShort;
    }
    checked.file = reinterpret_cast<NativeFile>(file);
    return CheckOpen::Opened;
  }

  // The file was opened for writing already.
  bool may_rewrite(const wchar_t*, const CheckedFile&) override {
    return true;
  }

  // The file is open for writing already; the rewrite gets a handle of its own.
  NativeFile open_for_rewrite(const wchar_t*, const CheckedFile& checked,
                              const volatile std::sig_atomic_t&) override {
    HANDLE process = GetCurrentProcess();
    HANDLE copy = nullptr;
    if (!DuplicateHandle(process, handle_of(checked.file), process, &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return no_file;
    }
    return reinterpret_cast<NativeFile>(copy);
  }

  std::ptrdiff_t read_at(NativeFile file, std::uint64_t offset, char* buffer,
                         std::size_t size) override {
    OVERLAPPED where = at(offset);
    DWORD n = 0;
    if (!ReadFile(handle_of(file), buffer, static_cast<DWORD>(size), &n, &where)) {
      // A read at or past the end of the file fails with this error on a handle
      // that names its offset; it is the end of the file, not a failure.
      return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<std::ptrdiff_t>(n);
  }

  std::ptrdiff_t write_at(NativeFile file, std::uint64_t offset, const char* bytes,
                          std::size_t size) override {
    OVERLAPPED where = at(offset);
    DWORD n = 0;
    if (!WriteFile(handle_of(file), bytes, static_cast<DWORD>(size), &n, &where)) return -1;
    return static_cast<std::ptrdiff_t>(n);
  }

  bool close(NativeFile file) override { return CloseHandle(handle_of(file)) != 0; }
};

}  // namespace

FileSystem& system_file_system() {
  static SystemFileSystem system;  // constant-initialized: nothing runs to make it
  return system;
}
