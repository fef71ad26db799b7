#include "cli/prompt.h"

#include <cstdio>

#include "cli/console.h"
#include "cli/interruption.h"
#include "cli/messages.h"

void prompt_and_wait() {
  print_text(prompt_text, nullptr);
  // The prompt has no line end, and the output may be held: it is written out
  // before the wait, and every file is done by then.
  flush_output();
  begin_wait_for_input();
  // Which character came does not matter. Input that ended without one may be a
  // console read that Ctrl+C cut short (Windows).
  bool input_ended = std::getchar() == EOF;
  end_wait_for_input(input_ended);
}
