// The floor of what a tool that relabels films must ask of a file system: per
// name, an open for reading by name, one positioned read of the 80 bytes from
// the first code to the end of the second, and for a DivX file an open for
// writing by name and one positioned write; then the closes and one line of
// output. It checks nothing a correct tool must check (what the name reaches,
// that both opens reach one file, whether a file it will not change may be
// written), so it is not a tool to use: it shows how few round trips a share
// could be asked for, as bench/benchmark.py measures on bench/share_fs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool accepted(const char* code) {
  return std::memcmp(code, "DIVX", 4) == 0 || std::memcmp(code, "DX50", 4) == 0;
}

const char* relabel(const char* name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "kann nicht geöffnet werden";
  const char* line = "ist kein DivX-Format";
  char span[80];
  if (pread(fd, span, sizeof span, 112) == sizeof span && accepted(span) &&
      accepted(span + 76)) {
    int out = open(name, O_RDWR | O_CLOEXEC);
    std::memcpy(span, "XVID", 4);
    std::memcpy(span + 76, "XVID", 4);
    line = out >= 0 && pwrite(out, span, sizeof span, 112) == sizeof span
               ? "wurde geändert"
               : "konnte nicht geändert werden";
    if (out >= 0) close(out);
  }
  close(fd);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%s %s.\n", argv[i], relabel(argv[i]));
  return 0;
}
