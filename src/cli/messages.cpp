/*
 * Maps a file's outcome to its report text, with "%s" left for print_text to fill.
 */
#include "cli/messages.h"

const char* message_for(PatchOutcome outcome) {
  switch (outcome) {
    case PatchOutcome::Changed: return changed_text;
    case PatchOutcome::NotDivX: return not_divx_text;
    case PatchOutcome::OpenFailed: return open_failed_text;
    case PatchOutcome::ChangeFailed: return change_failed_text;
  }
  // Reached only by a value that matches none of the cases.
  return not_divx_text;
}
