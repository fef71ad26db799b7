#include "cli/prompt.h"

#include "cli/console.h"
#include "cli/interruption.h"
#include "cli/messages.h"

void prompt_and_wait() {
  print_text(prompt_text, nullptr);
  // The prompt has no line end, and the output may be held: it is written out
  // before the wait, and every file is done by then.
  flush_output();
  begin_wait_for_input_or_end_run();  // may end the program
  // Which character came does not matter. Input that ended without one may be a
  // console read that Ctrl+C cut short (Windows).
  bool input_ended = !read_one_character();
  end_run_if_wait_interrupted(input_ended);  // may end the program
}
