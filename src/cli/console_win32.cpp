// The Windows console: arguments reach main as the C runtime splits the
// command line, with no wildcard expansion, and every text is written out as
// soon as it is complete, also into a pipe or a file. Standard output stays in
// text mode, which turns each "\n" into CR LF and changes no other byte.
#include "cli/console.h"

#include <cstdio>

// MinGW-w64's start-up expands * and ? in arguments when this is nonzero.
// A pattern is a file name like any other here.
extern "C" int _dowildcard;
int _dowildcard = 0;

void text_finished() { std::fflush(stdout); }
