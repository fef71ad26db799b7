// The program's entry on POSIX: the shell has split the command line, and each
// argument is a file name in its own bytes.
#include "cli/relabel.h"

int main(int argc, char** argv) { return relabel_files(argc, argv, "avi-relabel"); }
