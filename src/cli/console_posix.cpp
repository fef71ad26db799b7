// On POSIX the C library already does what the console needs: standard output
// is line-buffered on a terminal, so each line is on screen as soon as it is
// complete, and collected into large writes when it goes to a file or a pipe.
#include "cli/console.h"

void text_finished() {}
