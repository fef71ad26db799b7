// The POSIX side of file_system.h: a look at what a name reaches (open(2) with
// O_PATH, statx(2)), an access check (faccessat2(2)), non-blocking opens of
// that same file through /proc/self/fd or a handle of it, pread(2), pwrite(2),
// close(2).
#include "avi_patch/file_system.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace {

// The lowest descriptor a file may keep. With a standard stream closed at the
// start, open() hands out that number; whatever writes to that stream while
// the file is open (the C library's message before it aborts the program, a
// sanitizer's report) would then write into the video.
constexpr int first_free_descriptor = 3;

// Every open of a file is non-blocking: a leased file then refuses the open at
// once (EWOULDBLOCK) instead of waiting in the kernel, where a signal that came
// a moment before the open would not end the wait. The descriptor is made
// blocking once it is open.
constexpr int open_flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The pause between two tries at a leased file: short beside the lease break
// time, long enough that the tries cost nothing.
constexpr long lease_retry_pause_ns = 10 * 1000 * 1000;
constexpr int lease_retries_per_second = 100;

// How long the kernel lets a lease holder take to let go when /proc does not
// say: Linux's default. After it the kernel breaks the lease itself.
constexpr int default_lease_break_seconds = 45;

// Whether /proc/self/fd/N opens the file that descriptor N stands for: -1 until
// the first file is looked at, then 0 or 1 for the rest of the run.
int proc_fd_usable = -1;

// Whether statx(2) and faccessat2(2) answer. A sandbox that does not know a
// call (an older container runtime's seccomp profile) refuses it with EPERM,
// EINVAL or ENOSYS; the older call then stands in for the rest of the run
// (for faccessat2 and EPERM, once the older call shows that the file was not
// what refused it).
bool statx_usable = true;
bool faccessat2_usable = true;

// Whether open_by_handle_at(2) may be asked: it needs CAP_DAC_READ_SEARCH, so
// for any other user it is asked once and then no more.
bool handles_usable = true;

// What the look at a name found: the name, a descriptor that stands for the
// file, which file it is, whether it is append-only or immutable, and whether
// the file system told that.
struct Look {
  const char* name;
  int fd;
  dev_t device;
  ino_t inode;
  bool sealed;
  bool sealing_known;
};

// Whether errno tells that the system call itself was refused, not the file.
bool call_refused() { return errno == ENOSYS || errno == EPERM || errno == EINVAL; }

#ifdef SYS_fstatat64
// What the kernel's fstatat64(2) fills in on the 32-bit processors (i386, ARM):
// the same declaration gives each its own layout.
struct KernelStat64 {
  unsigned long long st_dev;
  unsigned char pad0[4];
  unsigned long short_ino;
  unsigned int st_mode;
  unsigned int st_nlink;
  unsigned long st_uid;
  unsigned long st_gid;
  unsigned long long st_rdev;
  unsigned char pad3[4];
  long long st_size;
  unsigned long st_blksize;
  unsigned long long st_blocks;
  unsigned long st_times[6];
  unsigned long long st_ino;
};
#endif

// Looks at what path reaches from dirfd, as fstatat(2) with flags does. The
// 32-bit C library makes every stat call through statx(2) and takes the older
// call only where the kernel lacks statx (ENOSYS), so a sandbox that refuses
// statx with EPERM or EINVAL would fail every look: once statx is known to be
// refused, such a program asks the kernel's fstatat64 itself, for the type,
// mode, owner, size, device and number, all that is looked at. Returns false
// when the system cannot look.
bool stat_at(int dirfd, const char* path, int flags, struct stat& st) {
#ifdef SYS_fstatat64
  if (!statx_usable) {
    KernelStat64 kernel;
    if (syscall(SYS_fstatat64, dirfd, path, &kernel, flags) != 0) return false;
    st = {};
    st.st_dev = static_cast<dev_t>(kernel.st_dev);
    st.st_ino = static_cast<ino_t>(kernel.st_ino);
    st.st_mode = kernel.st_mode;
    st.st_uid = static_cast<uid_t>(kernel.st_uid);
    st.st_gid = static_cast<gid_t>(kernel.st_gid);
    st.st_size = static_cast<off_t>(kernel.st_size);
    return true;
  }
#endif
  return fstatat(dirfd, path, &st, flags) == 0;
}

// Looks at the file fd stands for (O_PATH will do): its type, size, device and
// number, and whether it is append-only or immutable, which statx tells in the
// same call where the file system keeps such flags (known then says so).
// Nothing else asks the kernel about those two: its access check knows only
// immutable, and an open for writing is what is to be avoided. What the kernel
// holds is taken (AT_STATX_DONT_SYNC): the open of the name has just brought
// the type, number and size, and asking a share's server for them again would
// cost a round trip a file. Returns false when the system cannot look.
bool look_at(int fd, struct stat& st, bool& sealed, bool& known) {
  sealed = known = false;
  if (statx_usable) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO | STATX_SIZE,
              &sx) == 0) {
      st = {};
      st.st_mode = sx.stx_mode;
      st.st_size = static_cast<off_t>(sx.stx_size);
      st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      st.st_ino = sx.stx_ino;
      constexpr std::uint64_t flags = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
      sealed = (sx.stx_attributes & sx.stx_attributes_mask & flags) != 0;
      known = (sx.stx_attributes_mask & flags) == flags;
      return true;
    }
    if (!call_refused()) return false;
    statx_usable = false;
  }
  // AT_EMPTY_PATH: plain fstat refuses an O_PATH descriptor before Linux 3.6.
  return stat_at(fd, "", AT_EMPTY_PATH, st);
}

void proc_fd_path(int fd, char (&path)[32]) {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

// Looks at which file path reaches from dirfd, as fstatat(2) with flags does,
// for its type, device and number alone, as the kernel holds them
// (AT_STATX_DONT_SYNC): no file system changes them for a file the kernel
// has, so a share's server is not asked again. Returns false when the system
// cannot look.
bool identity_at(int dirfd, const char* path, int flags, struct stat& st) {
  if (statx_usable) {
    struct statx sx;
    if (statx(dirfd, path, flags | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) == 0) {
      st = {};
      st.st_mode = sx.stx_mode;
      st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      st.st_ino = sx.stx_ino;
      return true;
    }
    if (!call_refused()) return false;
    statx_usable = false;
  }
  return stat_at(dirfd, path, flags, st);
}

// Whether fd is open on the regular file look found.
bool is_looked_at(int fd, const Look& look) {
  struct stat st;
  return identity_at(fd, "", AT_EMPTY_PATH, st) && S_ISREG(st.st_mode) &&
         st.st_dev == look.device && st.st_ino == look.inode;
}

// Whether path reaches the file look found, without opening it.
bool reaches_the_file(const char* path, const Look& look) {
  struct stat st;
  return identity_at(AT_FDCWD, path, 0, st) && st.st_dev == look.device &&
         st.st_ino == look.inode;
}

// Whether /proc/self/fd names the file that look's descriptor stands for. A
// /proc that is missing, a file, closed to the user or naming another file is
// not used.
bool proc_names_the_file(const Look& look) {
  char path[32];
  proc_fd_path(look.fd, path);
  return reaches_the_file(path, look);
}

// Returns fd, or a copy of it above the standard streams when it took one of
// their numbers, or -1 when fd is -1 or cannot be copied.
int above_standard_streams(int fd) {
  if (fd < 0 || fd >= first_free_descriptor) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, first_free_descriptor);
  close(fd);
  return moved;
}

// Makes fd blocking: network and FUSE file systems see every read and write as
// the tool means it. Returns fd, or -1 (fd closed) when that fails.
int blocking(int fd) {
  if (fd >= 0 && fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the file that via stands for through a handle of it (name_to_handle_at,
// open_by_handle_at), the same file whatever its name names by now, as root
// may without /proc; via must be open on the file, not O_PATH. Returns the
// descriptor, or -1 with errno set; ENOTSUP when the file system or the user
// has no handles to give.
int open_through_handle(int via, int access) {
  if (!handles_usable) {
    errno = ENOTSUP;
    return -1;
  }
  alignas(file_handle) unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ];
  file_handle* handle = reinterpret_cast<file_handle*>(room);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id;
  if (name_to_handle_at(via, "", handle, &mount_id, AT_EMPTY_PATH) != 0) {
    errno = ENOTSUP;
    return -1;
  }
  int fd = open_by_handle_at(via, handle, access | open_flags);
  if (fd < 0 && (errno == EPERM || errno == ENOSYS)) {
    handles_usable = false;  // a user without the capability, or a sandbox
    errno = ENOTSUP;
  } else if (fd < 0 && errno == EINVAL) {
    errno = ENOTSUP;  // ENOTSUP itself: a file system that keeps no handles
  }
  return fd;
}

// One try at opening the file look found, with access (O_RDONLY or O_RDWR):
// through /proc/self/fd/via (via stands for the same file), or for writing
// through a handle of it (via is then the file open for reading), the same
// file whatever the name names by now; where neither can be used, by name
// once more, non-blocking, so that a FIFO swapped in meanwhile does not make
// the open wait. Either way the file opened must be the one looked at.
// Returns the descriptor, or -1 with errno set (EWOULDBLOCK: the file is
// leased).
int open_once(const Look& look, int via, int access) {
  if (proc_fd_usable == 1) {
    char path[32];
    proc_fd_path(via, path);
    int fd = open(path, access | open_flags);
    if (fd < 0) return -1;
    if (is_looked_at(fd, look)) return fd;
    close(fd);  // this /proc names another file: by handle or by name, as without one
  }
  // The open for reading has only the O_PATH look, which open_by_handle_at
  // does not take.
  int fd = -1;
  errno = ENOTSUP;
  if (access == O_RDWR) fd = open_through_handle(via, access);
  if (fd >= 0) {
    if (is_looked_at(fd, look)) return fd;
    close(fd);
  } else if (errno != ENOTSUP) {
    return -1;  // the file itself refused, or is leased
  }
  fd = open(look.name, access | open_flags);
  if (fd >= 0 && !is_looked_at(fd, look)) {
    close(fd);
    errno = ENOENT;  // the name reaches another file by now
    return -1;
  }
  return fd;
}

// The kernel's lease break time in seconds, as /proc tells it, else its default.
int lease_break_seconds() {
  int seconds = default_lease_break_seconds;
  int fd = open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return seconds;
  char text[16] = {};
  if (read(fd, text, sizeof text - 1) > 0) {
    long told = std::strtol(text, nullptr, 10);
    if (told >= 0 && told <= 24 * 3600) seconds = static_cast<int>(told);
  }
  close(fd);
  return seconds;
}

// Opens the file look found as open_once does, blocking once open and above
// the standard streams. A leased file is tried again after short pauses, until
// its holder lets go or the kernel breaks the lease, unless stop_waiting is set
// by then; a signal cuts the pause short. Returns the descriptor, or -1.
int open_waiting_for_lease(const Look& look, int via, int access,
                           const volatile std::sig_atomic_t& stop_waiting) {
  int retries_left = -1;  // counted once a lease is met
  for (;;) {
    int fd = open_once(look, via, access);
    if (fd >= 0) return above_standard_streams(blocking(fd));
    bool leased = errno == EWOULDBLOCK;
    if (stop_waiting || !(leased || errno == EINTR)) return -1;
    if (!leased) continue;  // a signal cut an open short; no interruption came
    if (retries_left < 0) retries_left = (lease_break_seconds() + 1) * lease_retries_per_second;
    if (retries_left-- == 0) return -1;
    timespec pause = {0, lease_retry_pause_ns};
    nanosleep(&pause, nullptr);
  }
}

// Whether the file's mode lets the effective ids read and write it, on a file
// system not mounted read-only: the answer when the system has no access check
// to ask.
bool mode_allows_read_and_write(const Look& look) {
  struct stat st;
  if (!stat_at(look.fd, "", AT_EMPTY_PATH, st)) return false;
  struct statvfs mount;  // an O_PATH descriptor has no fstatvfs: then the name
  if ((fstatvfs(look.fd, &mount) != 0 && statvfs(look.name, &mount) != 0) ||
      (mount.f_flag & ST_RDONLY) != 0) {
    return false;
  }
  uid_t user = geteuid();
  if (user == 0) return true;
  mode_t both = st.st_uid == user ? S_IRUSR | S_IWUSR : S_IRGRP | S_IWGRP;
  bool in_group = st.st_gid == getegid();
  // A user may be in more groups than any fixed list holds: the count comes
  // first, then a list of that size from the C library's heap (nothing of the
  // C++ runtime, so the dynamic program loads the C library alone).
  int count = getgroups(0, nullptr);
  gid_t* groups = nullptr;
  if (count > 0) groups = static_cast<gid_t*>(std::malloc(sizeof(gid_t) * unsigned(count)));
  count = groups != nullptr ? getgroups(count, groups) : 0;
  for (int i = 0; i < count && !in_group; ++i) in_group = groups[i] == st.st_gid;
  std::free(groups);
  if (st.st_uid != user && !in_group) both = S_IROTH | S_IWOTH;
  return (st.st_mode & both) == both;
}

// Whether the user may read and write the file look found, as an open for both
// would judge it (the mode, a read-only mount, an append-only or immutable
// file), without opening it for writing: such an open would copy a file up on
// overlayfs, wake sync and backup tools (IN_CLOSE_WRITE) and break other
// programs' read leases. The kernel is asked on the descriptor itself
// (faccessat2, effective ids), else with the older call, which takes a path:
// /proc/self/fd, checked to reach the file as the opens are, or else the name
// when it still reaches it. The C library's faccessat is not used: it asks
// faccessat2 again and knows no other answer than ENOSYS for a refused call.
bool allowed(const Look& look) {
  if (look.sealed) return false;
#ifdef SYS_faccessat2
  bool asked_faccessat2 = faccessat2_usable;
  if (faccessat2_usable) {
    if (syscall(SYS_faccessat2, look.fd, "", R_OK | W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) {
      return true;
    }
    if (!call_refused()) return false;
    // EPERM is also an immutable file's answer; the older call tells which.
    if (errno != EPERM) faccessat2_usable = false;
  }
#else
  constexpr bool asked_faccessat2 = false;
#endif
  char path[32];
  proc_fd_path(look.fd, path);
  const char* checked = nullptr;
  if (proc_fd_usable == 1 && reaches_the_file(path, look)) {
    checked = path;
  } else if (reaches_the_file(look.name, look)) {
    checked = look.name;
  } else {
    return false;  // the name reaches another file by now, as an open would find
  }
  if (syscall(SYS_faccessat, AT_FDCWD, checked, R_OK | W_OK) == 0) {
    // faccessat2 said EPERM where the older call allows: a sandbox refused it.
    if (asked_faccessat2) faccessat2_usable = false;
    return true;
  }
  // A sandbox that refuses the older call too (qemu-user asks the host's
  // faccessat2 for it): ENOSYS or EINVAL, which no file gives, or EPERM for a
  // file known not to be immutable. The mode answers then.
  if (errno == ENOSYS || errno == EINVAL || (errno == EPERM && look.sealing_known)) {
    return mode_allows_read_and_write(look);
  }
  return false;
}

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
    if (look_at(path_fd, st, sealed, sealing_known) && S_ISREG(st.st_mode)) {
      const Look look = {name, path_fd, st.st_dev, st.st_ino, sealed, sealing_known};
      if (proc_fd_usable < 0) proc_fd_usable = proc_names_the_file(look);
      // The size is the look's: a file that cannot hold both codes is not
      // opened at all, so a file of /proc that waits in every read (kmsg)
      // never holds up the run.
      if (static_cast<std::uint64_t>(st.st_size) < least_size) {
        result = allowed(look) ? CheckOpen::TooShort : CheckOpen::Refused;
      } else {
        int fd = open_waiting_for_lease(look, path_fd, O_RDONLY, stop_waiting);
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
    return allowed(look_of(name, checked));
  }

  NativeFile open_for_rewrite(const char* name, const CheckedFile& checked,
                              const volatile std::sig_atomic_t& stop_waiting) override {
    const Look look = look_of(name, checked);
    int fd = open_waiting_for_lease(look, look.fd, O_RDWR, stop_waiting);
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
};

}  // namespace

FileSystem& system_file_system() {
  static SystemFileSystem system;  // constant-initialized: nothing runs to make it
  return system;
}
