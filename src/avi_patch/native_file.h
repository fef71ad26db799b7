#ifndef AVI_RELABEL_AVI_PATCH_NATIVE_FILE_H
#define AVI_RELABEL_AVI_PATCH_NATIVE_FILE_H

// The few file operations the patch needs, straight on the operating system:
// nothing is buffered in the process, so a write that returns true has been
// handed to the system, and close_file says whether the system reported an
// error on releasing the file.
// native_file_posix.cpp and native_file_win32.cpp implement this header.

#include <csignal>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
/// A letter of a file name as the system takes it: UTF-16 on Windows, so that a name of
/// any script opens.
using NativeChar = wchar_t;
#else
/// A byte of a file name as the system takes it: the name's own bytes on POSIX.
using NativeChar = char;
#endif

/// An open file as the operating system names it: a descriptor on POSIX, a HANDLE on Windows.
using NativeFile = std::intptr_t;

/// The NativeFile value that holds no file.
constexpr NativeFile no_file = -1;

/// Opens an existing regular disk file for reading and writing, shared, never creating or
/// truncating it; on Windows also a path longer than the system's plain form allows.
/// Nothing else is opened: a device, a pipe or a socket is refused before it is opened,
/// so no driver runs and no pipe's other end is woken. A file that another machine holds
/// through a file server (a lease on Linux) is waited for, unless stop_waiting is nonzero
/// when the wait would begin. Returns no_file for all that is refused, and for a missing
/// or read-only file or a directory.
NativeFile open_regular_file(const NativeChar* name,
                             const volatile std::sig_atomic_t& stop_waiting);

/// Reads up to size bytes at offset. Returns how many bytes were read, fewer than size only
/// when the file ends first, or -1 when the system reported an error.
std::ptrdiff_t read_at(NativeFile file, std::uint64_t offset, char* buffer, std::size_t size);

/// Writes size bytes at offset, in one call to the system unless it takes fewer. Returns
/// true when all of them were handed to the system.
bool write_at(NativeFile file, std::uint64_t offset, const char* bytes, std::size_t size);

/// Releases the file; it is released whatever the result, so it is never closed twice.
/// Returns false when the system reports an error, which may be a write it had accepted
/// and could not carry out (a share, a write-back cache).
bool close_file(NativeFile file);

#endif  // AVI_RELABEL_AVI_PATCH_NATIVE_FILE_H
