// The opens of a file that was looked at, on POSIX (reopen_posix.h): through
// the program's own /proc/self/fd, through a handle of the file, or by name
// once more, each non-blocking, each checked to open the file looked at.
#include "avi_patch/reopen_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/vfs.h>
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

// A descriptor that open_by_handle_at(2) takes for the file system of look's
// file (it refuses an O_PATH one): via itself when it is open on the file,
// else the folder the name lies in, or the working folder for a name without
// one, checked to be on the file's device, so that a handle is never read
// against another file system. Returns it (AT_FDCWD for the working folder),
// or -1 when there is none.
int handle_mount(UsableCalls& usable, const Look& look, int via, int access) {
  if (access == O_RDWR) return via;  // the file open for reading
  const char* slash = std::strrchr(look.name, '/');
  int folder = AT_FDCWD;
  if (slash != nullptr) {
    char path[PATH_MAX];
    std::size_t length = slash == look.name ? 1 : static_cast<std::size_t>(slash - look.name);
    if (length >= sizeof path) return -1;
    std::memcpy(path, look.name, length);
    path[length] = '\0';
    // O_DIRECTORY: anything but a folder is refused before it is opened.
    folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (folder < 0) return -1;
  }
  struct stat st;
  if (identity_at(usable, folder, folder == AT_FDCWD ? "." : "", folder == AT_FDCWD ? 0 :
                  AT_EMPTY_PATH, st) && st.st_dev == look.device) {
    return folder;
  }
  if (folder != AT_FDCWD) close(folder);
  return -1;
}

// Opens the file look found through a handle of it (name_to_handle_at,
// open_by_handle_at), the same file whatever its name names by now, as root
// may without /proc; via is a descriptor of the file (O_PATH will do).
// Returns the descriptor, or -1 with errno set; ENOTSUP when the file system
// or the user has no handles to give.
int open_through_handle(UsableCalls& usable, const Look& look, int via, int access) {
  if (!usable.handles) {
    errno = ENOTSUP;
    return -1;
  }
  alignas(file_handle) unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ];
  file_handle* handle = reinterpret_cast<file_handle*>(room);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id;
  int mount = -1;
  if (name_to_handle_at(via, "", handle, &mount_id, AT_EMPTY_PATH) != 0 ||
      (mount = handle_mount(usable, look, via, access)) == -1) {
    errno = ENOTSUP;
    return -1;
  }
  int fd = open_by_handle_at(mount, handle, access | open_flags);
  int error = errno;
  if (mount != via && mount != AT_FDCWD) close(mount);
  errno = error;
  if (fd < 0 && (errno == EPERM || errno == ENOSYS)) {
    usable.handles = false;  // a user without the capability, or a sandbox
    errno = ENOTSUP;
  } else if (fd < 0 && errno == EINVAL) {
    errno = ENOTSUP;  // ENOTSUP itself: a file system that keeps no handles
  }
  // ESTALE: the file looked at is gone, and its name, should it still be
  // there, reaches another one; no open by name follows.
  return fd;
}

// One try at opening the file look found, with access (O_RDONLY or O_RDWR),
// the same file whatever the name names by now: through via's entry in the
// program's own /proc/self/fd (via stands for the same file), held since it
// was found to be procfs, so that its entries name the program's descriptors'
// files whatever is mounted over /proc meanwhile; else through a handle of it;
// where neither can be used, by name once more, non-blocking, so that a FIFO
// swapped in meanwhile does not make the open wait. Either way the file opened
// must be the one looked at. Returns the descriptor, or -1 with errno set
// (EWOULDBLOCK: the file is leased).
int open_once(UsableCalls& usable, const Look& look, int via, int access) {
  int folder = proc_fd_folder(usable);
  if (folder >= 0) {
    char entry[16];
    fd_entry_name(via, entry);
    int fd = openat(folder, entry, access | open_flags);
    if (fd < 0) return -1;
    if (is_looked_at(usable, fd, look)) return fd;
    close(fd);  // as without /proc
  }
  int fd = open_through_handle(usable, look, via, access);
  if (fd >= 0) {
    if (is_looked_at(usable, fd, look)) return fd;
    close(fd);
  } else if (errno != ENOTSUP) {
    return -1;  // the file itself refused, or is leased
  }
  fd = open(look.name, access | open_flags);
  if (fd >= 0 && !is_looked_at(usable, fd, look)) {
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

}  // namespace

// The folder is checked once, as a folder of the kernel's procfs, and then
// held: a file system mounted over /proc later (or a /proc that is another
// file system from the start, whose fd entries could name any file) is never
// asked.
int proc_fd_folder(UsableCalls& usable) {
  if (usable.proc_fds != -2) return usable.proc_fds;
  usable.proc_fds = -1;
  int folder = above_standard_streams(open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statfs mounted;
  if (folder >= 0 && fstatfs(folder, &mounted) == 0 && mounted.f_type == PROC_SUPER_MAGIC) {
    usable.proc_fds = folder;
    usable.proc_fds_owner = getpid();
  } else if (folder >= 0) {
    close(folder);
  }
  return usable.proc_fds;
}

// /proc/self named the process that opened the folder: a child of a fork
// holds its parent's descriptors' folder, whose entries are not its own.
void forget_proc_fd_folder_of_another_process(UsableCalls& usable) {
  if (usable.proc_fds < 0 || usable.proc_fds_owner == getpid()) return;
  close(usable.proc_fds);
  usable.proc_fds = -2;
}

void fd_entry_name(int fd, char (&name)[16]) { std::snprintf(name, sizeof name, "%d", fd); }

// Each try is open_once's; a signal cuts a pause short.
int open_waiting_for_lease(UsableCalls& usable, const Look& look, int via, int access,
                           const volatile std::sig_atomic_t& stop_waiting) {
  int retries_left = -1;  // counted once a lease is met
  for (;;) {
    int fd = open_once(usable, look, via, access);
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

