// The Windows side of native_file.h: CreateFileW, GetFileType, ReadFile and
// WriteFile at an explicit 64-bit offset, CloseHandle, and a console control
// handler that lets a rewrite finish.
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

// Puts the length letters of prefix just before path, which has room for them.
// Returns where the prefixed path begins.
wchar_t* behind(const wchar_t* prefix, std::size_t length, wchar_t* path) {
  std::wmemcpy(path - length, prefix, length);
  return path - length;
}

// The plain form of a path takes fewer than MAX_PATH letters once it is made
// full. Returns, in buffer, the name by which the system opens a longer one:
// its full path, dots and slashes resolved as the plain form resolves them,
// behind \\?\ (\\?\UNC for a share), which lifts the limit. Returns nullptr when
// the plain form serves: a short path, a name in the system's own namespaces
// already (\\?\, \\.\), or one that cannot be resolved.
const wchar_t* long_path_form(const wchar_t* name,
                              wchar_t (&buffer)[longest_prefix + longest_path + 1]) {
  wchar_t* full = buffer + longest_prefix;
  DWORD length = GetFullPathNameW(name, longest_path + 1, full, nullptr);
  if (length < MAX_PATH || length > longest_path) return nullptr;
  if (full[0] != L'\\' || full[1] != L'\\') return behind(L"\\\\?\\", 4, full);
  if (full[2] == L'?' || full[2] == L'.') return nullptr;
  // \\server\share\... becomes \\?\UNC\server\share\...
  return behind(L"\\\\?\\UNC", 7, full + 1);
}

// Held by the program while it rewrites a file's codes.
SRWLOCK rewrite_lock = SRWLOCK_INIT;
bool handler_installed = false;

// Windows calls this on a thread of its own for Ctrl+C, Ctrl+Break and the
// closing of the console window. It waits for a rewrite in progress and then
// ends the program with the status the default handler gives. It does not hand
// on to that handler: its ExitProcess stops the main thread wherever it is,
// perhaps inside the C runtime holding the lock of standard output, and then
// waits for that lock while the runtime shuts down, for ever. TerminateProcess
// runs no shut-down code; nothing is lost by it, as every text is written out
// as soon as it is complete.
BOOL WINAPI on_console_interruption(DWORD) {
  AcquireSRWLockExclusive(&rewrite_lock);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

NativeFile open_regular_file(const wchar_t* name) {
  // From the first file on, every interruption ends the program the same way.
  if (!handler_installed) handler_installed = SetConsoleCtrlHandler(on_console_interruption, TRUE);
  wchar_t buffer[longest_prefix + longest_path + 1];
  const wchar_t* path = long_path_form(name, buffer);
  if (path == nullptr) path = name;
  // Shared for reading and writing; OPEN_EXISTING never creates or truncates.
  // A directory, a read-only file and a file held without sharing fail here.
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return no_file;
  // Device names (CON, NUL, COM1, ...) and pipes open too; only disk files are patched.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return no_file;
  }
  return reinterpret_cast<NativeFile>(file);
}

std::size_t read_at(NativeFile file, std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED where = at(offset + done);
    DWORD n = 0;
    if (!ReadFile(handle_of(file), buffer + done, static_cast<DWORD>(size - done), &n, &where) ||
        n == 0) {
      break;
    }
    done += n;
  }
  return done;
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

void begin_rewrite() { AcquireSRWLockExclusive(&rewrite_lock); }

void end_rewrite() { ReleaseSRWLockExclusive(&rewrite_lock); }

bool close_file(NativeFile file) { return CloseHandle(handle_of(file)) != 0; }
