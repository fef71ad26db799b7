#include "cli/prompt.h"

#include <cstdio>

#include "cli/console.h"
#include "cli/messages.h"

void prompt_and_wait() {
  print_text(prompt_text, nullptr);
  // The prompt has no line end, so no buffering mode puts it on screen by itself.
  std::fflush(stdout);
  // Which character came, and whether one came at all, does not matter.
  (void)std::getchar();
}
