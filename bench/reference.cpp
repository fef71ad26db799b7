// The least work the job takes, as a yardstick for avi-relabel: a handler that
// records every signal that ends a program and that a program may catch, as
// avi-relabel must have; per file only what a correct tool must do: a look at
// what the name reaches (an O_PATH open and its regular-file check, taking
// what the kernel holds of the file rather than asking a share again), a
// non-blocking open for reading of that same file through its entry in the
// program's own /proc/self/fd, held since it was found to be procfs (and
// checked before each file to be this process's), non-blocking so that a wait
// for a lease can end at a signal, checked to be the file looked at and made
// blocking, the close of the O_PATH descriptor, one positioned read of the 80
// bytes from the first code to the end of the second; for a DivX file alone an open for writing the same way,
// and one positioned write with every signal held around it through the
// system call, as avi-relabel holds them; then the closes. The lines are
// collected and written in one buffer, then the prompt waits for one
// character, as avi-relabel does. It is built twice, linked to the C library
// and statically, as avi-relabel can be.
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char open_failed[] = " kann nicht geöffnet werden.\n";
const char not_divx[] = " ist kein DivX-Format.\n";
const char changed[] = " wurde geändert.\n";
const char change_failed[] = " konnte nicht geändert werden.\n";
const char prompt[] = "Bitte die Eingabetaste drücken.";

bool accepted(const char* code) {
  return std::memcmp(code, "DIVX", 4) == 0 || std::memcmp(code, "DX50", 4) == 0;
}

volatile sig_atomic_t interrupted = 0;

extern "C" void record(int signal_number) { interrupted = signal_number; }

// Whether fd stands for the regular file st describes, as the kernel holds it.
bool is_the_file(int fd, const struct stat& st) {
  struct statx now;
  return statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &now) == 0 &&
         S_ISREG(now.stx_mode) && makedev(now.stx_dev_major, now.stx_dev_minor) == st.st_dev &&
         now.stx_ino == st.st_ino;
}

// The program's own /proc/self/fd, opened once and held once it is known to be
// the kernel's procfs, so that what is mounted over /proc later is never asked;
// -1 where it is not. A fork would hand a child its parent's folder, so before
// each file it is checked to be this process's.
int proc_fds = -2;
pid_t proc_fds_owner = 0;

void check_proc_fd_folder() {
  if (proc_fds >= 0 && proc_fds_owner != getpid()) {
    close(proc_fds);
    proc_fds = -2;
  }
  if (proc_fds != -2) return;
  proc_fds = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct statfs mounted;
  if (proc_fds >= 0 && !(fstatfs(proc_fds, &mounted) == 0 && mounted.f_type == PROC_SUPER_MAGIC)) {
    close(proc_fds);
    proc_fds = -1;
  }
  proc_fds_owner = getpid();
}

// Opens the file that fd stands for through its entry in /proc/self/fd,
// non-blocking, checked to be the file st describes, and makes it blocking.
int reopen(int fd, int access, const struct stat& st) {
  if (proc_fds < 0) return -1;
  char entry[16];
  std::snprintf(entry, sizeof entry, "%d", fd);
  int opened = openat(proc_fds, entry, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (opened >= 0 && !(is_the_file(opened, st) && fcntl(opened, F_SETFL, 0) == 0)) {
    close(opened);
    return -1;
  }
  return opened;
}

const char* relabel(const char* name) {
  check_proc_fd_folder();
  int path_fd = open(name, O_PATH | O_CLOEXEC);
  if (path_fd < 0) return open_failed;
  struct statx look;
  struct stat st = {};
  int fd = -1;
  if (statx(path_fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &look) == 0 &&
      S_ISREG(look.stx_mode)) {
    st.st_dev = makedev(look.stx_dev_major, look.stx_dev_minor);
    st.st_ino = look.stx_ino;
    fd = reopen(path_fd, O_RDONLY, st);
  }
  close(path_fd);
  if (fd < 0) return open_failed;
  const char* line = not_divx;
  char span[80];
  ssize_t got = pread(fd, span, sizeof span, 112);
  if (got < 0) {
    line = change_failed;
  } else if (got == sizeof span && accepted(span) && accepted(span + 76)) {
    int out = reopen(fd, O_RDWR, st);
    if (out < 0) {
      line = open_failed;
    } else {
      std::memcpy(span, "XVID", 4);
      std::memcpy(span + 76, "XVID", 4);
      std::uint64_t all[2], before[2];
      std::memset(all, 0xFF, sizeof all);
      syscall(SYS_rt_sigprocmask, SIG_BLOCK, all, before, (_NSIG - 1) / 8);
      bool written = pwrite(out, span, sizeof span, 112) == sizeof span;
      syscall(SYS_rt_sigprocmask, SIG_SETMASK, before, nullptr, (_NSIG - 1) / 8);
      line = written ? changed : change_failed;
      if (close(out) != 0 && line == changed) line = change_failed;
    }
  }
  close(fd);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action = {};
  action.sa_handler = record;
  const int watched[] = {SIGINT,   SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                         SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGPWR,  SIGSTKFLT};
  for (int signal_number : watched) sigaction(signal_number, &action, nullptr);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    sigaction(signal_number, &action, nullptr);
  }
  // Room for every name with the longest line, and the prompt.
  std::size_t room = sizeof prompt;
  for (int i = 1; i < argc; ++i) room += std::strlen(argv[i]) + sizeof change_failed;
  char* out = static_cast<char*>(std::malloc(room));
  if (out == nullptr) return 1;
  char* end = out;
  for (int i = 1; i < argc; ++i) {
    const char* line = relabel(argv[i]);
    std::size_t name_length = std::strlen(argv[i]), line_length = std::strlen(line);
    std::memcpy(end, argv[i], name_length);
    std::memcpy(end + name_length, line, line_length);
    end += name_length + line_length;
  }
  std::memcpy(end, prompt, sizeof prompt - 1);
  end += sizeof prompt - 1;
  if (write(1, out, static_cast<std::size_t>(end - out)) < 0) return 1;
  std::free(out);
  char c;
  return read(0, &c, 1) < 0 ? 1 : 0;
}
