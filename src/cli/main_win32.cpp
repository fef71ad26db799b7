// The program's entry on Windows: the C runtime's wide start-up splits the
// command line, so every argument arrives in UTF-16 as typed, whatever the
// ANSI code page can show. Built with -municode.
#include "cli/relabel.h"

// MinGW-w64's start-up expands * and ? in arguments when this is nonzero.
// A pattern is a file name like any other here.
extern "C" int _dowildcard;
int _dowildcard = 0;

int wmain(int argc, wchar_t** argv) {
  return relabel_files(argc, argv, L"avi-relabel");
}
