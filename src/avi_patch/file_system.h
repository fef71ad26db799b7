#ifndef AVI_RELABEL_AVI_PATCH_FILE_SYSTEM_H
#define AVI_RELABEL_AVI_PATCH_FILE_SYSTEM_H

// The few file operations the patch needs, behind one interface, so that tests
// can put faults of their choosing (a short write, a refused rest, EIO, a
// failing close) where the system stands. A read, a write and the release are
// one call to the operating system each; an open takes the few its checks
// need. Nothing is buffered in the process: a write that returns a count has
// handed those bytes to the system.
// file_system_posix.cpp and file_system_win32.cpp implement the system's side.

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "avi_patch/native_char.h"

/// An open file as the operating system names it: a descriptor on POSIX, a HANDLE on Windows.
using NativeFile = std::intptr_t;

/// The NativeFile value that holds no file.
constexpr NativeFile no_file = -1;

/// What a read or a write call returns when a signal cut it short before any byte moved.
constexpr std::ptrdiff_t call_interrupted = -2;

/// A file opened for the check of its codes, and what it takes to open the same file
/// again for the rewrite.
struct CheckedFile {
  NativeFile file = no_file;  ///< open for reading (on Windows for reading and writing)
  std::uint64_t device = 0;   ///< the file's device, where the system names one (POSIX)
  std::uint64_t inode = 0;    ///< the file's number on that device (POSIX)
  bool sealed = false;        ///< append-only or immutable, where the file system tells (POSIX)
  bool sealing_known = false; ///< whether the file system told whether it is (POSIX)
};

/// How the open for the check ended.
enum class CheckOpen {
  Opened,    ///< the file is open for reading
  TooShort,  ///< a file the user may read and write, too short to hold both codes; not opened
  Refused,   ///< missing, not a regular file, or one the user may not read (or, when too
             ///< short, not read and write)
};

/// The file operations an AviFile uses. The system's own is system_file_system(); a test
/// may stand in its own.
class FileSystem {
 public:
  /// Opens name, unchanged, for reading, when it is an existing regular file, never
  /// creating or truncating it; a file of fewer than least_size bytes is not opened, only
  /// checked as may_rewrite checks. Nothing else is opened: a device, a pipe or a socket is
  /// refused before it is opened. A leased file is waited for, in waits that end once
  /// stop_waiting is nonzero. Returns how it ended; checked holds the file when it is
  /// Opened.
  virtual CheckOpen open_for_check(const NativeChar* name, std::uint64_t least_size,
                                   const volatile std::sig_atomic_t& stop_waiting,
                                   CheckedFile& checked) = 0;

  /// Returns whether the file that checked holds could be opened for reading and writing
  /// by this user, asked without opening it for writing.
  virtual bool may_rewrite(const NativeChar* name, const CheckedFile& checked) = 0;

  /// Opens for reading and writing the file that checked holds, the same file whatever
  /// name names by now, waiting for a lease as open_for_check does. Returns the new file,
  /// or no_file when it is refused; checked.file stays open either way.
  virtual NativeFile open_for_rewrite(const NativeChar* name, const CheckedFile& checked,
                                      const volatile std::sig_atomic_t& stop_waiting) = 0;

  /// One read call of up to size bytes at offset. Returns how many bytes it read (0 at the
  /// end of the file), call_interrupted, or -1 when the system reported an error.
  virtual std::ptrdiff_t read_at(NativeFile file, std::uint64_t offset, char* buffer,
                                 std::size_t size) = 0;

  /// One write call of up to size bytes at offset. Returns how many bytes the system took
  /// (possibly fewer than size), call_interrupted, or -1 when it refused them.
  virtual std::ptrdiff_t write_at(NativeFile file, std::uint64_t offset, const char* bytes,
                                  std::size_t size) = 0;

  /// Releases the file; it is released whatever the result, so it is never closed twice.
  /// Returns false when the system reports an error, which may be a write it had accepted
  /// and could not carry out (a share, a write-back cache).
  virtual bool close(NativeFile file) = 0;

 protected:
  ~FileSystem() = default;
};

/// Returns the operating system's file operations.
FileSystem& system_file_system();

#endif  // AVI_RELABEL_AVI_PATCH_FILE_SYSTEM_H
