// The least work the job takes, as a yardstick for avi-relabel: per file only
// open, a regular-file check, two positioned 4-byte reads, two positioned
// 4-byte writes and close; the lines are collected and written in one buffer,
// then the prompt waits for one character, as avi-relabel does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

bool accepted(const char* code) {
  return std::memcmp(code, "DIVX", 4) == 0 || std::memcmp(code, "DX50", 4) == 0;
}

const char* relabel(const char* name) {
  int fd = open(name, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return " kann nicht geöffnet werden.\n";
  struct stat st;
  const char* line = " ist kein DivX-Format.\n";
  char handler[4], compression[4];
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    line = " kann nicht geöffnet werden.\n";
  } else if (pread(fd, handler, 4, 112) == 4 && accepted(handler) &&
             pread(fd, compression, 4, 188) == 4 && accepted(compression)) {
    bool written = pwrite(fd, "XVID", 4, 112) == 4 && pwrite(fd, "XVID", 4, 188) == 4;
    line = written ? " wurde geändert.\n" : " konnte nicht geändert werden.\n";
  }
  close(fd);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    out += argv[i];
    out += relabel(argv[i]);
  }
  out += "Bitte die Eingabetaste drücken.";
  if (write(1, out.data(), out.size()) < 0) return 1;
  char c;
  return read(0, &c, 1) < 0 ? 1 : 0;
}
