// Console output on POSIX: the texts in UTF-8, the names in their own bytes.
// The C library buffers as the console needs: line by line on a terminal, so
// each line is on screen as soon as it is complete, and in large writes into a
// file or a pipe.
#include "cli/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Whether standard output is a terminal: -1 until first asked, then 0 or 1.
int output_is_terminal = -1;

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
// UTF-8 sequence) each become one "?", as ls shows them. Every other byte,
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
      std::fputc('?', stdout);
    } else {
      std::fwrite(at, 1, length, stdout);
    }
    at += length;
  }
}

}  // namespace

void print_text(const char* text, const char* name) {
  const char* placeholder = std::strstr(text, "%s");
  if (placeholder == nullptr) {
    std::fputs(text, stdout);
    return;
  }
  std::fwrite(text, 1, static_cast<std::size_t>(placeholder - text), stdout);
  // A name may come from a folder others fill; on a terminal it must not be
  // able to move the cursor, clear a line or retitle the window.
  if (output_is_terminal < 0) output_is_terminal = isatty(STDOUT_FILENO);
  if (output_is_terminal) {
    print_name_for_terminal(name);
  } else {
    std::fputs(name, stdout);
  }
  std::fputs(placeholder + 2, stdout);
}
