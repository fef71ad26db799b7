// print_arguments ARG...: writes each argument as the C runtime's narrow
// argument list gives it, in the ANSI code page, followed by a zero byte. Shows
// the bytes a Windows program of the narrow kind sees for a name.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  for (int i = 1; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
  return 0;
}
