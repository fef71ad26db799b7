// avi-relabel: relabels DivX-coded AVI files as XVID by rewriting the two
// codec codes of the first stream in place, and reports each file in one line.
#include "cli/relabel.h"

#include "avi_patch/avi_file.h"
#include "cli/console.h"
#include "cli/interruption.h"
#include "cli/messages.h"
#include "cli/prompt.h"

namespace {

// Checks the codes of an open file and, when both are accepted, opens it for
// writing and rewrites both, every interruption held during the rewrite: a
// signal cannot end the program between a refused write and putting the old
// bytes back. Only a file that is to be changed is opened for writing.
// Returns the file's outcome.
PatchOutcome patch_codes(AviFile& file) {
  PatchOutcome outcome = PatchOutcome::NotDivX;
  // Waits for a lease as the open did, so not while interruptions are held.
  if (!file.ready_for_rewrite(outcome)) return outcome;
  HeldInterruptions held;
  return file.rewrite_codes();
}

}  // namespace

int relabel_files(int argc, NativeChar** argv, const NativeChar* own_name) {
  watch_interruptions();
  int status = 0;
  if (argc <= 1) {
    // A program may be started with no argument at all, not even its name.
    print_text(usage_text, argc == 1 && argv[0] != nullptr ? argv[0] : own_name);
  }
  // One file at a time: opened, checked, rewritten, released and reported
  // before the next is opened, so a name given twice sees the first change.
  // An interruption waits until the file in hand has its line, and no wait for
  // a leased file begins after one.
  for (int i = 1; i < argc; ++i) {
    AviFile file;
    PatchOutcome outcome =
        file.open(argv[i], *interruption_flag()) ? patch_codes(file) : PatchOutcome::OpenFailed;
    // The file is released before its line: a failed release of a written file
    // is a failed change.
    outcome = file.release(outcome);
    print_text(message_for(outcome), argv[i]);
    if (outcome == PatchOutcome::ChangeFailed) status = 1;
    end_run_if_interrupted();  // may end the program
  }
  prompt_and_wait();
  return status;
}
