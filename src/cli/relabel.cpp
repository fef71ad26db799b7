// avi-relabel: relabels DivX-coded AVI files as XVID by rewriting the two
// codec codes of the first stream in place, and reports each file in one line.
#include "cli/relabel.h"

#include "avi_patch/avi_file.h"
#include "cli/console.h"
#include "cli/messages.h"
#include "cli/prompt.h"

int relabel_files(int argc, NativeChar** argv) {
  int status = 0;
  if (argc <= 1) {
    print_text(usage_text, argv[0]);
  }
  // One file at a time: opened, checked, rewritten, released and reported
  // before the next is opened, so a name given twice sees the first change.
  for (int i = 1; i < argc; ++i) {
    AviFile file;
    PatchOutcome outcome = file.open(argv[i]) ? file.patch_codes() : PatchOutcome::OpenFailed;
    // A share or a write-back cache accepts the writes and may report only on
    // release that it could not carry them out: then the change has failed, and
    // the codes can no longer be put back. Where nothing was written, the
    // release reports nothing that matters.
    if (!file.close() && outcome == PatchOutcome::Changed) outcome = PatchOutcome::WriteFailed;
    print_text(message_for(outcome), argv[i]);
    if (outcome == PatchOutcome::WriteFailed) status = 1;
  }
  prompt_and_wait();
  return status;
}
