// The POSIX side of native_file.h: stat(2), open(2), fstat(2), pread(2), pwrite(2),
// close(2), and sigprocmask(2) around a rewrite.
#include "avi_patch/native_file.h"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lowest descriptor a file may keep. When the tool is started with a
// standard stream closed, open() hands out that number, and every console
// line would then be written into the video.
constexpr int first_free_descriptor = 3;

constexpr int open_flags = O_RDWR | O_CLOEXEC | O_NOCTTY;

// The signals held while a rewrite lasts, as they were before it.
sigset_t mask_before_rewrite;

}  // namespace

NativeFile open_regular_file(const char* name) {
  // The name is looked at before anything is opened: opening a FIFO releases a
  // writer waiting at its other end, and opening a device runs its driver.
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return no_file;
  // O_NONBLOCK: should the name have become a FIFO or a device meanwhile, the
  // open still never waits, and fstat below refuses what it opened.
  int fd = open(name, open_flags | O_NONBLOCK);
  // A file that another machine holds through a Linux file server (an NFS
  // delegation, a Samba oplock) carries a lease, and the non-blocking open
  // refuses it at once. The name was a regular file a moment ago, so it is
  // opened again, waiting until the holder lets go or the kernel breaks the
  // lease itself (after /proc/sys/fs/lease-break-time, 45 s by default). An
  // interruption ends that wait, and the file is not opened.
  if (fd < 0 && errno == EWOULDBLOCK) fd = open(name, open_flags);
  if (fd < 0) return no_file;
  if (fd < first_free_descriptor) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, first_free_descriptor);
    close(fd);
    if (moved < 0) return no_file;
    fd = moved;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return no_file;
  }
  return fd;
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

void begin_rewrite() {
  // SIGKILL and SIGSTOP cannot be held; the system leaves them out.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &mask_before_rewrite);
}

void end_rewrite() { sigprocmask(SIG_SETMASK, &mask_before_rewrite, nullptr); }

bool close_file(NativeFile file) {
  // Linux releases the descriptor even when close is interrupted (EINTR), so it
  // is never retried; the interrupted close counts as a failure.
  return close(static_cast<int>(file)) == 0;
}
