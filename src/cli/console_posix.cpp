// Console output on POSIX: the texts in UTF-8, the names in their own bytes.
// The C library buffers as the console needs: line by line on a terminal, so
// each line is on screen as soon as it is complete, and in large writes into a
// file or a pipe.
#include "cli/console.h"

#include <cstdio>
#include <cstring>

void print_text(const char* text, const char* name) {
  const char* placeholder = std::strstr(text, "%s");
  if (placeholder == nullptr) {
    std::fputs(text, stdout);
    return;
  }
  std::fwrite(text, 1, static_cast<std::size_t>(placeholder - text), stdout);
  std::fputs(name, stdout);
  std::fputs(placeholder + 2, stdout);
}
