// The POSIX side of native_file.h: open(2), fstat(2), pread(2), pwrite(2), close(2).
#include "avi_patch/native_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lowest descriptor a file may keep. When the tool is started with a
// standard stream closed, open() hands out that number, and every console
// line would then be written into the video.
constexpr int first_free_descriptor = 3;

}  // namespace

NativeFile open_regular_file(const char* name) {
  // O_NONBLOCK: opening a device or a FIFO must never wait; it is refused below.
  int fd = open(name, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return no_file;
  if (fd < first_free_descriptor) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, first_free_descriptor);
    close(fd);
    if (moved < 0) return no_file;
    fd = moved;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return no_file;
  }
  return fd;
}

std::size_t read_at(NativeFile file, std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pread(static_cast<int>(file), buffer + done, size - done,
                      static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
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
