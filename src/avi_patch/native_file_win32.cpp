// The Windows side of native_file.h: CreateFileA, GetFileType, ReadFile and
// WriteFile at an explicit 64-bit offset, CloseHandle.
#include "avi_patch/native_file.h"

#include <windows.h>

namespace {

HANDLE handle_of(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

// A synchronous handle reads and writes at the offset an OVERLAPPED names.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace

NativeFile open_regular_file(const char* name) {
  // Shared for reading and writing; OPEN_EXISTING never creates or truncates.
  // A directory, a read-only file and a file held without sharing fail here.
  HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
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

void close_file(NativeFile file) { CloseHandle(handle_of(file)); }
