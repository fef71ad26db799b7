#ifndef AVI_RELABEL_AVI_PATCH_LOOK_POSIX_H
#define AVI_RELABEL_AVI_PATCH_LOOK_POSIX_H

// The look at a file on POSIX: which file a name or a descriptor reaches,
// without opening it, also where a sandbox refuses the newer calls.
// The file system object (file_system_posix.cpp) keeps what the run has
// learned of those calls and hands it to each look.

#include <sys/stat.h>
#include <sys/types.h>

/// Which of the newer system calls answer here, learned as the run goes: a sandbox that
/// does not know a call (an older container runtime's seccomp profile) refuses it.
struct UsableCalls {
  bool statx = true;       ///< statx(2); else fstatat(2), or the kernel's fstatat64 (32-bit)
  bool faccessat2 = true;  ///< faccessat2(2); else faccessat(2) on a path, else the mode
  bool handles = true;     ///< open_by_handle_at(2); false once refused (no CAP_DAC_READ_SEARCH)
  int proc_fds = -2;       ///< /proc/self/fd, held once known to be procfs; -1: not usable
  int proc_fds_owner = 0;  ///< the process whose /proc/self/fd proc_fds is
};

/// What the look at a name found: the name, a descriptor that stands for the file, which
/// file it is, whether it is append-only or immutable, and whether that is known.
struct Look {
  const char* name;
  int fd;
  dev_t device;
  ino_t inode;
  bool sealed;
  bool sealing_known;
};

/// Returns whether errno tells that the system call itself was refused, not the file.
bool call_refused();

/// Looks at what path reaches from dirfd, as fstatat(2) with flags does, for the type,
/// mode, owner, size, device, number and a device file's number; on the 32-bit processors
/// also where statx is refused. Returns false when the system cannot look.
bool stat_at(UsableCalls& usable, int dirfd, const char* path, int flags, struct stat& st);

/// Looks at which file path reaches from dirfd, for its type, device and number alone, as
/// the kernel holds them, without asking a share's server. Returns false when it cannot.
bool identity_at(UsableCalls& usable, int dirfd, const char* path, int flags, struct stat& st);

/// Looks at the file fd stands for (O_PATH will do): its type, size, device and number, and
/// whether it is append-only or immutable where the file system tells (known says so).
/// Returns false when the system cannot look.
bool look_at(UsableCalls& usable, int fd, struct stat& st, bool& sealed, bool& known);

/// Asks the file system on look's descriptor (open on the file, not O_PATH) whether the
/// file is append-only or immutable, where the look did not tell; one that keeps no such
/// flags counts as telling it is neither. Leaves look as it was where it cannot ask.
void ask_sealing(Look& look);

/// Returns whether fd is open on the regular file look found.
bool is_looked_at(UsableCalls& usable, int fd, const Look& look);

/// Returns whether path reaches the regular file look found, without opening it.
bool reaches_the_file(UsableCalls& usable, const char* path, const Look& look);

#endif  // AVI_RELABEL_AVI_PATCH_LOOK_POSIX_H
