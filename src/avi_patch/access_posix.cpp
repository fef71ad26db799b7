// The access check on POSIX (access_posix.h): faccessat2(2) on the
// descriptor, else faccessat(2) on a path that reaches the file, else the
// file's mode.
#include "avi_patch/access_posix.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "avi_patch/reopen_posix.h"

namespace {

// Whether the file's mode lets the effective ids read and write it, on a file
// system not mounted read-only: the answer when the system has no access check
// to ask.
bool mode_allows_read_and_write(UsableCalls& usable, const Look& look) {
  struct stat st;
  if (!stat_at(usable, look.fd, "", AT_EMPTY_PATH, st)) return false;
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

}  // namespace

// An open for writing is not what asks: it would copy a file up on
// overlayfs, wake sync and backup tools (IN_CLOSE_WRITE) and break other
// programs' read leases. The kernel is asked on the descriptor itself
// (faccessat2, effective ids), else with the older call, which takes a path:
// the descriptor's entry in the program's own /proc/self/fd, as the opens take
// it, or else the name when it still reaches it. The C library's faccessat is
// not used: it asks faccessat2 again and knows no other answer than ENOSYS for
// a refused call.
bool allowed(UsableCalls& usable, const Look& looked) {
  Look look = looked;
  ask_sealing(look);  // where statx did not tell: a share, a sandbox, qemu-user
  if (look.sealed) return false;
#ifdef SYS_faccessat2
  bool asked_faccessat2 = usable.faccessat2;
  if (usable.faccessat2) {
    if (syscall(SYS_faccessat2, look.fd, "", R_OK | W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) {
      return true;
    }
    if (!call_refused()) return false;
    // EPERM is also an immutable file's answer; the older call tells which.
    if (errno != EPERM) usable.faccessat2 = false;
  }
#else
  constexpr bool asked_faccessat2 = false;
#endif
  char entry[16];
  fd_entry_name(look.fd, entry);
  int folder = proc_fd_folder(usable);
  const char* checked = entry;
  if (folder < 0) {
    if (!reaches_the_file(usable, look.name, look)) {
      return false;  // the name reaches another file by now, as an open would find
    }
    folder = AT_FDCWD;
    checked = look.name;
  }
  if (syscall(SYS_faccessat, folder, checked, R_OK | W_OK) == 0) {
    // faccessat2 said EPERM where the older call allows: a sandbox refused it.
    if (asked_faccessat2) usable.faccessat2 = false;
    return true;
  }
  // A sandbox that refuses the older call too (qemu-user asks the host's
  // faccessat2 for it): ENOSYS or EINVAL, which no file gives, or EPERM for a
  // file known not to be immutable. The mode answers then.
  if (errno == ENOSYS || errno == EINVAL || (errno == EPERM && look.sealing_known)) {
    return mode_allows_read_and_write(usable, look);
  }
  return false;
}
