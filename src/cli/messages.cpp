#include "cli/messages.h"

#include <cstdio>
#include <cstring>

#include "cli/console.h"

const char* message_for(PatchOutcome outcome) {
  switch (outcome) {
    case PatchOutcome::Changed: return changed_text;
    case PatchOutcome::NotDivX: return not_divx_text;
    case PatchOutcome::OpenFailed: return open_failed_text;
    case PatchOutcome::WriteFailed: return write_failed_text;
  }
  return not_divx_text;
}

void print_text(const char* text, const char* argument) {
  // A failed console write changes nothing about the run, so no result is looked at.
  const char* placeholder = std::strstr(text, "%s");
  if (placeholder == nullptr) {
    std::fputs(text, stdout);
  } else {
    std::fwrite(text, 1, static_cast<std::size_t>(placeholder - text), stdout);
    std::fputs(argument, stdout);
    std::fputs(placeholder + 2, stdout);
  }
  text_finished();
}
