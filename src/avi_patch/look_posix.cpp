// The look at a file on POSIX (look_posix.h): statx(2) where it answers, the
// older calls where a sandbox refuses it.
#include "avi_patch/look_posix.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifdef SYS_fstatat64
namespace {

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

}  // namespace
#endif

namespace {

// After statx failed: whether the older call is to look instead. A refused call
// is not asked again in the run. EACCES, which a sandbox may answer for every
// file and an LSM for one, puts statx on trial: the older call's look decides
// (older_look).
bool statx_refused(UsableCalls& usable, bool& on_trial) {
  bool refused = call_refused();
  if (!refused && errno != EACCES) return false;
  usable.statx = false;
  on_trial = !refused;
  return true;
}

// Returns looked, the older call's result after statx_refused; where statx was
// on trial and the older call cannot look either, that was the file's own
// answer, and statx stays.
bool older_look(UsableCalls& usable, bool on_trial, bool looked) {
  if (on_trial && !looked) usable.statx = true;
  return looked;
}

}  // namespace

bool call_refused() { return errno == ENOSYS || errno == EPERM || errno == EINVAL; }

// Looks at what path reaches from dirfd, as fstatat(2) with flags does. The
// 32-bit C library makes every stat call through statx(2) and takes the older
// call only where the kernel lacks statx (ENOSYS), so a sandbox that refuses
// statx with EPERM or EINVAL would fail every look: once statx is known to be
// refused, such a program asks the kernel's fstatat64 itself, for the type,
// mode, owner, size, device and number (and a device file's number), all that
// is looked at. Returns false when the system cannot look.
bool stat_at(UsableCalls& usable, int dirfd, const char* path, int flags, struct stat& st) {
#ifdef SYS_fstatat64
  if (!usable.statx) {
    KernelStat64 kernel;
    if (syscall(SYS_fstatat64, dirfd, path, &kernel, flags) != 0) return false;
    st = {};
    st.st_dev = static_cast<dev_t>(kernel.st_dev);
    st.st_ino = static_cast<ino_t>(kernel.st_ino);
    st.st_mode = kernel.st_mode;
    st.st_uid = static_cast<uid_t>(kernel.st_uid);
    st.st_gid = static_cast<gid_t>(kernel.st_gid);
    st.st_size = static_cast<off_t>(kernel.st_size);
    st.st_rdev = static_cast<dev_t>(kernel.st_rdev);
    return true;
  }
#else
  static_cast<void>(usable);  // the 64-bit C library's fstatat is not made through statx
#endif
  return fstatat(dirfd, path, &st, flags) == 0;
}

// Looks at the file fd stands for (O_PATH will do): its type, size, device and
// number, and whether it is append-only or immutable, which statx tells in the
// same call where the file system keeps such flags; one whose statx names no
// such flag (FUSE, NFS, SMB) keeps none that the kernel holds an open to, so
// the answer is known either way, and unknown only where statx is refused.
// The kernel's access check knows only immutable, and an open for writing is
// what is to be avoided. What the kernel holds is taken (AT_STATX_DONT_SYNC):
// the open of the name has just brought the type, number and size, and asking
// a share's server for them again would cost a round trip a file. Returns
// false when the system cannot look.
bool look_at(UsableCalls& usable, int fd, struct stat& st, bool& sealed, bool& known) {
  sealed = known = false;
  bool on_trial = false;
  if (usable.statx) {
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
      known = true;
      return true;
    }
    if (!statx_refused(usable, on_trial)) return false;
  }
  // AT_EMPTY_PATH: plain fstat refuses an O_PATH descriptor before Linux 3.6.
  return older_look(usable, on_trial, stat_at(usable, fd, "", AT_EMPTY_PATH, st));
}

// Looks at which file path reaches from dirfd, as fstatat(2) with flags does,
// for its type, device and number alone, as the kernel holds them
// (AT_STATX_DONT_SYNC): no file system changes them for a file the kernel
// has, so a share's server is not asked again. Returns false when the system
// cannot look.
bool identity_at(UsableCalls& usable, int dirfd, const char* path, int flags, struct stat& st) {
  bool on_trial = false;
  if (usable.statx) {
    struct statx sx;
    if (statx(dirfd, path, flags | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) == 0) {
      st = {};
      st.st_mode = sx.stx_mode;
      st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      st.st_ino = sx.stx_ino;
      return true;
    }
    if (!statx_refused(usable, on_trial)) return false;
  }
  return older_look(usable, on_trial, stat_at(usable, dirfd, path, flags, st));
}

// Whether fd is open on the regular file look found.
bool is_looked_at(UsableCalls& usable, int fd, const Look& look) {
  struct stat st;
  return identity_at(usable, fd, "", AT_EMPTY_PATH, st) && S_ISREG(st.st_mode) &&
         st.st_dev == look.device && st.st_ino == look.inode;
}

// Whether path reaches the file look found, without opening it.
bool reaches_the_file(UsableCalls& usable, const char* path, const Look& look) {
  struct stat st;
  return identity_at(usable, AT_FDCWD, path, 0, st) && S_ISREG(st.st_mode) &&
         st.st_dev == look.device && st.st_ino == look.inode;
}

void ask_sealing(Look& look) {
  if (look.sealing_known) return;
  int flags = 0;
  if (ioctl(look.fd, FS_IOC_GETFLAGS, &flags) == 0) {
    look.sealed = (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    look.sealing_known = true;
  } else if (errno == ENOTTY || errno == EOPNOTSUPP) {
    look.sealing_known = true;  // a file system without such flags
  }
}
