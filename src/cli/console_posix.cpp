// Console output on POSIX: the texts in UTF-8, the names in their own bytes.
// Output is held here, not in the C library, so that an interruption can have
// it written out before the program ends: on a terminal each text is written
// as soon as it is complete, into a file or a pipe in large writes.
#include "cli/console.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/interruption.h"

namespace {

// Whether standard output is a terminal: -1 until first asked, then 0 or 1.
int output_is_terminal = -1;

// The output not yet written.
char held[8192];
std::size_t held_length = 0;

// Set once output was dropped after an interruption, so that no later line
// follows a gap.
bool output_given_up = false;

// Whether a write to standard output can take some bytes now without waiting
// for its reader: always for a file, for a pipe or a terminal when it has room.
bool output_takes_bytes_now() {
  pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  return poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0;
}

// Writes out what is held. A failed write drops it and the run goes on. Once an
// interruption has come, output goes only as far as it goes without waiting: a
// reader that does not read (a full pipe) must not keep the run from ending.
// Then it goes in pieces of at most PIPE_BUF bytes, which a pipe with room
// takes whole.
void write_held() {
  const char* at = held;
  std::size_t left = held_length;
  held_length = 0;
  while (left > 0 && !output_given_up) {
    bool interrupted = interruption_came();
    if (interrupted && !output_takes_bytes_now()) {
      output_given_up = true;
      return;
    }
    ssize_t n = write(STDOUT_FILENO, at, interrupted ? std::min<std::size_t>(left, PIPE_BUF) : left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Adds size bytes to the output.
void put(const char* bytes, std::size_t size) {
  while (size > 0) {
    if (held_length == sizeof held) write_held();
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
  if (output_is_terminal) write_held();
}

void flush_output() { write_held(); }
