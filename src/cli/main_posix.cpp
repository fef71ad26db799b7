// The program's entry on POSIX: the shell has split the command line, and each
// argument is a file name in its own bytes.
#include <signal.h>

#include "cli/relabel.h"

int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) makes a write fail like a full disk, so the
  // old bytes are put back and the run goes on, instead of ending the run in
  // the middle of a rewrite. A reader that has gone (| head) makes a write of
  // output fail, which is ignored, instead of ending the run before the
  // remaining files.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  return relabel_files(argc, argv, "avi-relabel");
}
