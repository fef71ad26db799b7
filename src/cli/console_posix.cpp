// Console output on POSIX: the texts in UTF-8, the names in their own bytes.
// Output is held here, not in the C library, so that an interrupted run can
// have it written out before the program ends: on a terminal each text is
// written as soon as it is complete, into a file in large writes, and into a
// pipe in pieces that end at a line end and that the pipe takes whole, so
// that its reader never gets half a line.
#include "cli/console.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "avi_patch/look_posix.h"

namespace {

// How long a reader may take nothing once an interruption came, before the
// rest of the output is given up: long enough for a reader that is only slow,
// short enough that one that never reads does not keep the run from ending.
constexpr int output_stall_limit_ms = 2000;

// How often a reader's progress is looked at meanwhile.
constexpr int reader_look_interval_ms = 100;

// Whether standard output is a terminal: -1 until first asked, then 0 or 1.
int output_is_terminal = -1;

// What standard output is, as write_held first finds it: a regular file takes
// every write at once, and is never given up; a pipe or a socket tells how
// much of the output its reader has not taken yet; a terminal's reader may be
// stopped with room left for part of a line only.
enum class Output { Unknown, File, Pipe, Socket, Terminal, Other };
Output output = Output::Unknown;

// A descriptor of the program's own on the terminal of standard output, not
// blocking, once an interruption came (-1 before): a write to it takes what
// fits and never waits, and the descriptor the shell shares keeps its flags.
int own_terminal = -1;

// The output not yet written.
char held[8192];
std::size_t held_length = 0;

// How many interruptions the output was told of (note_output_interruption).
volatile sig_atomic_t interruptions = 0;

// Set once the output was given up after an interruption, so that no later line
// follows a gap.
bool output_given_up = false;

// What standard output is when fstat cannot say (a sandbox that refuses statx,
// through which the 32-bit C library makes every stat call): told by what the
// descriptor can do. A file (or a device such as /dev/null) can seek, a pipe
// cannot.
Output output_kind_without_stat() {
  if (isatty(STDOUT_FILENO)) return Output::Terminal;
  int type;
  socklen_t length = sizeof type;
  if (getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_TYPE, &type, &length) == 0) return Output::Socket;
  if (lseek(STDOUT_FILENO, 0, SEEK_CUR) >= 0) return Output::File;
  return errno == ESPIPE ? Output::Pipe : Output::Other;
}

Output output_kind() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return output_kind_without_stat();
  if (S_ISREG(st.st_mode)) return Output::File;
  if (S_ISFIFO(st.st_mode)) return Output::Pipe;
  if (S_ISSOCK(st.st_mode)) return Output::Socket;
  if (isatty(STDOUT_FILENO)) return Output::Terminal;
  return Output::Other;
}

// Looks at what fd is, as fstat does, also where a sandbox refuses statx,
// through which the 32-bit C library makes every stat call.
bool look_at_descriptor(int fd, struct stat& st) {
  if (fstat(fd, &st) == 0) return true;
  if (!call_refused() && errno != EACCES) return false;
  UsableCalls without_statx;
  without_statx.statx = false;
  return stat_at(without_statx, fd, "", AT_EMPTY_PATH, st);
}

// Opens the terminal at path for writing, not blocking; returns it when it is the
// terminal of standard output, else -1.
int open_same_terminal(const char* path) {
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat opened, out;
  if (fd >= 0 && look_at_descriptor(fd, opened) && look_at_descriptor(STDOUT_FILENO, out) &&
      S_ISCHR(opened.st_mode) && opened.st_rdev == out.st_rdev) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// The descriptor that output goes to: standard output, or, once an interruption
// came, a terminal's own descriptor that does not block, found through /proc or
// the terminal's name. Without either, standard output as it is.
int output_descriptor() {
  if (interruptions == 0 || output != Output::Terminal) return STDOUT_FILENO;
  if (own_terminal < 0) {
    own_terminal = open_same_terminal("/proc/self/fd/1");
    char name[PATH_MAX];
    if (own_terminal < 0 && ttyname_r(STDOUT_FILENO, name, sizeof name) == 0) {
      own_terminal = open_same_terminal(name);
    }
    if (own_terminal < 0) own_terminal = STDOUT_FILENO;
  }
  return own_terminal;
}

// How many bytes written to standard output its reader has not taken yet: in
// the pipe, or in the socket's send queue. -1 where the system does not tell
// (a terminal frees room only in steps of its buffer).
long bytes_not_taken() {
  int queued = -1;
  if (output == Output::Pipe && ioctl(STDOUT_FILENO, FIONREAD, &queued) != 0) return -1;
  if (output == Output::Socket && ioctl(STDOUT_FILENO, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

long milliseconds_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until standard output has room for more, as long as it takes. Returns
// at once when a signal cut the wait short, or the next write will fail.
void wait_for_room() {
  pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  poll(&out, 1, -1);
}

// Waits, once an interruption came, until the output has room for more, as
// long as its reader takes something at least every output_stall_limit_ms
// since last_progress, which a write that moved bytes sets too. A pipe or a
// socket reports room only once much of it is free (a pipe a whole page, a
// Unix socket three quarters of its buffer), so a slow reader's progress is
// seen in what it still has to take; a terminal may report room that a write
// then finds taken. Returns false when the reader took nothing for that long,
// or a second interruption came.
bool wait_for_reader(long& last_progress) {
  long not_taken = bytes_not_taken();
  for (;;) {
    if (interruptions > 1) return false;
    if (milliseconds_now() - last_progress >= output_stall_limit_ms) return false;
    pollfd out = {output_descriptor(), POLLOUT, 0};
    if (poll(&out, 1, reader_look_interval_ms) > 0) return true;
    long now = milliseconds_now();
    long still_not_taken = bytes_not_taken();
    if (still_not_taken >= 0 && still_not_taken < not_taken) last_progress = now;
    not_taken = still_not_taken;
    if (now - last_progress >= output_stall_limit_ms) return false;
  }
}

// Writes size bytes to standard output, waiting for its reader as a blocking write
// does, also where standard output was handed down non-blocking. Once an
// interruption came, output that is not a file waits only while the reader takes
// something at least every output_stall_limit_ms, and after a second
// interruption not at all. Returns false when the output failed or was given up.
bool write_out(const char* bytes, std::size_t size) {
  long last_progress = -1;  // set once an interruption came
  while (size > 0) {
    if (interruptions > 0 && output != Output::File) {
      if (last_progress < 0) last_progress = milliseconds_now();
      if (!wait_for_reader(last_progress)) {
        output_given_up = true;
        return false;
      }
    }
    ssize_t n = write(output_descriptor(), bytes, size);
    if (n > 0) {
      bytes += n;
      size -= static_cast<std::size_t>(n);
      if (last_progress >= 0) last_progress = milliseconds_now();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (interruptions == 0) wait_for_room();
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
    // After EINTR, interruptions tells how to go on.
  }
  return true;
}

// Returns how many of the size held bytes at bytes go out in the next write: all of
// them into a file; elsewhere at most PIPE_BUF, up to the last line end among them
// (into a socket up to the first: a Unix socket frees the room of a write only once
// its reader has taken all of it, so a slow reader's progress shows line by line),
// or PIPE_BUF of a line longer than that. complete says whether the bytes end with a
// whole text; if not, what follows their last line end is kept for later (0 when no
// line end is held), unless it fills the whole buffer.
std::size_t next_piece(const char* bytes, std::size_t size, bool complete) {
  std::size_t limit = output != Output::File ? std::min<std::size_t>(size, PIPE_BUF) : size;
  if (output == Output::Socket) {
    const void* line_end = std::memchr(bytes, '\n', limit);
    if (line_end != nullptr) limit = static_cast<const char*>(line_end) - bytes + 1;
  }
  if (limit == size && complete) return size;
  for (std::size_t end = limit; end > 0; --end) {
    if (bytes[end - 1] == '\n') return end;
  }
  return size == sizeof held || limit < size ? limit : 0;
}

// Writes out what is held, or with complete false all but a last text not yet
// whole. A failed write drops what is held and the run goes on.
void write_held(bool complete) {
  if (output == Output::Unknown) output = output_kind();
  std::size_t done = 0;
  while (done < held_length && !output_given_up) {
    std::size_t piece = next_piece(held + done, held_length - done, complete);
    if (piece == 0) break;
    if (!write_out(held + done, piece)) {
      done = held_length;
      break;
    }
    done += piece;
  }
  if (output_given_up) done = held_length;
  std::memmove(held, held + done, held_length - done);
  held_length -= done;
}

// Adds size bytes to the output.
void put(const char* bytes, std::size_t size) {
  while (size > 0) {
    if (held_length == sizeof held) write_held(false);
    std::size_t n = std::min(size, sizeof held - held_length);
    std::memcpy(held + held_length, bytes, n);
    held_length += n;
    bytes += n;
    size -= n;
  }
}

void put(const char* text) { put(text, std::strlen(text)); }

// Returns the length of the well-formed UTF-8 sequence at text, or 0 when none
// starts there (a stray byte, an overlong form, a surrogate, a cut sequence).
std::size_t utf8_length(const unsigned char* text) {
  unsigned char lead = text[0];
  std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3
                       : lead < 0xF5 ? 4 : 0;
  // The range the second byte must lie in, where the lead byte narrows it.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char byte = text[i];
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// Writes name so that a terminal shows it and takes none of it as a control:
// C0 controls, DEL and C1 controls (as UTF-8, or as a single byte outside a
// UTF-8 sequence) each become one "?". Every other byte,
// also one of no valid sequence, goes out as it is.
void print_name_for_terminal(const char* name) {
  const unsigned char* at = reinterpret_cast<const unsigned char*>(name);
  while (*at != '\0') {
    std::size_t length = utf8_length(at);
    bool c1_byte = length == 0 && at[0] >= 0x80 && at[0] <= 0x9F;
    bool c1_letter = length == 2 && at[0] == 0xC2 && at[1] <= 0x9F;  // U+0080 to U+009F
    bool control = at[0] < 0x20 || at[0] == 0x7F || c1_byte || c1_letter;
    if (length == 0) length = 1;
    if (control) {
      put("?", 1);
    } else {
      put(reinterpret_cast<const char*>(at), length);
    }
    at += length;
  }
}

}  // namespace

void print_text(const char* text, const char* name) {
  if (output_is_terminal < 0) output_is_terminal = isatty(STDOUT_FILENO);
  const char* placeholder = std::strstr(text, "%s");
  if (placeholder == nullptr) {
    put(text);
  } else {
    put(text, static_cast<std::size_t>(placeholder - text));
    // A name may come from a folder others fill; on a terminal it must not be
    // able to move the cursor, clear a line or retitle the window.
    if (output_is_terminal) {
      print_name_for_terminal(name);
    } else {
      put(name);
    }
    put(placeholder + 2);
  }
  if (output_is_terminal) write_held(true);
}

void flush_output() { write_held(true); }

bool read_one_character() {
  // As much as the C library's getchar would take: on a terminal the whole
  // line, so that nothing typed before Enter is left to the shell.
  char line[BUFSIZ];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, line, sizeof line);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A terminal handed down non-blocking: wait for the line.
      pollfd in = {STDIN_FILENO, POLLIN, 0};
      poll(&in, 1, -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
}

void note_output_interruption() {
  if (interruptions < 2) interruptions = interruptions + 1;
}
