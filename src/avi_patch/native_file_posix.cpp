// The POSIX side of native_file.h: open(2) with O_PATH, fstatat(2), open(2)
// through /proc/self/fd, pread(2), pwrite(2), close(2).
#include "avi_patch/native_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lowest descriptor a file may keep. When the tool is started with a
// standard stream closed, open() hands out that number, and every console
// line would then be written into the video.
constexpr int first_free_descriptor = 3;

constexpr int open_flags = O_RDWR | O_CLOEXEC | O_NOCTTY;

// Returns fd, or a copy of it above the standard streams when it took one of
// their numbers, or -1 when fd is -1 or cannot be copied.
int above_standard_streams(int fd) {
  if (fd < 0 || fd >= first_free_descriptor) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, first_free_descriptor);
  close(fd);
  return moved;
}

// Whether the file fd stands for (also an O_PATH descriptor) is a regular file;
// st receives what it is. AT_EMPTY_PATH: plain fstat refuses an O_PATH
// descriptor before Linux 3.6.
bool is_regular(int fd, struct stat& st) {
  return fstatat(fd, "", &st, AT_EMPTY_PATH) == 0 && S_ISREG(st.st_mode);
}

// Opens fd, an open file, for reading and writing, blocking from now on:
// network and FUSE file systems see every read and write as the tool means it.
int blocking(int fd) {
  if (fd >= 0 && fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens for reading and writing the file that the name reached and that path_fd
// (O_PATH) stands for, through /proc/self/fd: the same file, whatever the name
// names by now. A leased file is waited for, unless stop_waiting is set by then;
// the wait ends at a signal. Returns the descriptor, -1 when the open failed,
// or -2 when /proc is not there.
int open_same_file(int path_fd, const volatile std::sig_atomic_t& stop_waiting) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", path_fd);
  int fd = stop_waiting ? blocking(open(path, open_flags | O_NONBLOCK)) : open(path, open_flags);
  if (fd < 0 && errno == ENOENT) return -2;
  return fd;
}

// Without /proc: the name is opened once more, non-blocking so that a FIFO
// swapped in meanwhile does not make the open wait, and the file it opens must
// be the one looked at. A leased file refuses that open at once; it is opened
// again, waiting, unless stop_waiting is set by then.
int open_name_again(const char* name, const struct stat& looked_at,
                    const volatile std::sig_atomic_t& stop_waiting) {
  int fd = open(name, open_flags | O_NONBLOCK);
  if (fd < 0 && errno == EWOULDBLOCK && !stop_waiting) fd = open(name, open_flags);
  struct stat st;
  if (fd >= 0 && !(is_regular(fd, st) && st.st_dev == looked_at.st_dev &&
                   st.st_ino == looked_at.st_ino)) {
    close(fd);
    return -1;
  }
  return blocking(fd);
}

}  // namespace

NativeFile open_regular_file(const char* name, const volatile std::sig_atomic_t& stop_waiting) {
  // The file is looked at, not the name: an O_PATH descriptor reaches no
  // driver and no pipe end, and names that file for good, so a name swapped
  // for a FIFO or a link to a device meanwhile opens nothing. Opening a FIFO
  // would release a writer waiting at its other end; opening a device runs its
  // driver (a serial line's, a watchdog's, a tape drive's).
  int path_fd = open(name, O_PATH | O_CLOEXEC);
  if (path_fd < 0) return no_file;
  struct stat st;
  int fd = -1;
  if (is_regular(path_fd, st)) {
    fd = open_same_file(path_fd, stop_waiting);
    if (fd == -2) fd = open_name_again(name, st, stop_waiting);
  }
  close(path_fd);
  fd = above_standard_streams(fd);
  return fd < 0 ? no_file : fd;
}

std::ptrdiff_t read_at(NativeFile file, std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pread(static_cast<int>(file), buffer + done, size - done,
                      static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(done);
}
bool write_at(NativeFile file, std::uint64_t offset, const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(static_cast<int>(file), bytes + done, size - done,
                       static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool close_file(NativeFile file) {
  // Linux releases the descriptor even when close is interrupted (EINTR), so it
  // is never retried; the interrupted close counts as a failure.
  return close(static_cast<int>(file)) == 0;
}
