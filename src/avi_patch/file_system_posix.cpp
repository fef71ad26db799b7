// The POSIX side of file_system.h: the calls of the FileSystem, made of the
// look at what a name reaches (look_posix.h), the access check
// (access_posix.h) and the opens of the file looked at (reopen_posix.h), and
// pread(2), pwrite(2), close(2).
#include "avi_patch/file_system.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "avi_patch/access_posix.h"
#include "avi_patch/look_posix.h"
#include "avi_patch/reopen_posix.h"

namespace {

// The look that an open file stands for.
Look look_of(const char* name, const CheckedFile& checked) {
  return {name, static_cast<int>(checked.file), static_cast<dev_t>(checked.device),
          static_cast<ino_t>(checked.inode), checked.sealed, checked.sealing_known};
}

class SystemFileSystem final : public FileSystem {
 public:
  CheckOpen open_for_check(const char* name, std::uint64_t least_size,
                           const volatile std::sig_atomic_t& stop_waiting,
                           CheckedFile& checked) override {
    forget_proc_fd_folder_of_another_process(usable_);
    // The file is looked at, not the name: an O_PATH descriptor reaches no
    // driver and no pipe end, and names that file for good, so a name swapped
    // for a FIFO or a link to a device meanwhile opens nothing. Opening a FIFO
    // would release a writer waiting at its other end; opening a device runs
    // its driver (a serial line's, a watchdog's, a tape drive's).
    int path_fd = open(name, O_PATH | O_CLOEXEC);
    if (path_fd < 0) return CheckOpen::Refused;
    CheckOpen result = CheckOpen::Refused;
    struct stat st;
    bool sealed = false, sealing_known = false;
    if (look_at(usable_, path_fd, st, sealed, sealing_known) && S_ISREG(st.st_mode)) {
      const Look look = {name, path_fd, st.st_dev, st.st_ino, sealed, sealing_known};
      // The size is the look's: a file that cannot hold both codes is not
      // opened at all, so a file of /proc that waits in every read (kmsg)
      // never holds up the run.
      if (static_cast<std::uint64_t>(st.st_size) < least_size) {
        result = allowed(usable_, look) ? CheckOpen::TooShort : CheckOpen::Refused;
      } else {
        int fd = open_waiting_for_lease(usable_, look, path_fd, O_RDONLY, stop_waiting);
        if (fd >= 0) {
          checked.file = fd;
          checked.device = st.st_dev;
          checked.inode = st.st_ino;
          checked.sealed = sealed;
          checked.sealing_known = sealing_known;
          result = CheckOpen::Opened;
        }
      }
    }
    ::close(path_fd);
    return result;
  }

  bool may_rewrite(const char* name, const CheckedFile& checked) override {
    return allowed(usable_, look_of(name, checked));
  }

  NativeFile open_for_rewrite(const char* name, const CheckedFile& checked,
                              const volatile std::sig_atomic_t& stop_waiting) override {
    const Look look = look_of(name, checked);
    int fd = open_waiting_for_lease(usable_, look, look.fd, O_RDWR, stop_waiting);
    return fd < 0 ? no_file : fd;
  }

  std::ptrdiff_t read_at(NativeFile file, std::uint64_t offset, char* buffer,
                         std::size_t size) override {
    ssize_t n = pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
    if (n < 0) return errno == EINTR ? call_interrupted : -1;
    return n;
  }

  std::ptrdiff_t write_at(NativeFile file, std::uint64_t offset, const char* bytes,
                          std::size_t size) override {
    ssize_t n = pwrite(static_cast<int>(file), bytes, size, static_cast<off_t>(offset));
    if (n < 0) return errno == EINTR ? call_interrupted : -1;
    return n;
  }

  bool close(NativeFile file) override {
    // Linux releases the descriptor even when close is interrupted (EINTR), so
    // it is never retried; the interrupted close counts as a failure.
    return ::close(static_cast<int>(file)) == 0;
  }

 private:
  // What the run has learned of the newer system calls; every file asks it.
  UsableCalls usable_;
};

}  // namespace

FileSystem& system_file_system() {
  static SystemFileSystem system;  // constant-initialized: nothing runs to make it
  return system;
}
