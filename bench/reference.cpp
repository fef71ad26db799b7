// The least work the job takes, as a yardstick for avi-relabel: per file only
// open, a regular-file check, two positioned 4-byte reads, two positioned
// 4-byte writes with every signal held around them, as avi-relabel holds
// them, and close; the lines are collected and written in one buffer, then
// the prompt waits for one character, as avi-relabel does. It is built twice,
// linked to the C library and statically, as avi-relabel can be.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

const char open_failed[] = " kann nicht geöffnet werden.\n";
const char not_divx[] = " ist kein DivX-Format.\n";
const char changed[] = " wurde geändert.\n";
const char change_failed[] = " konnte nicht geändert werden.\n";
const char prompt[] = "Bitte die Eingabetaste drücken.";

bool accepted(const char* code) {
  return std::memcmp(code, "DIVX", 4) == 0 || std::memcmp(code, "DX50", 4) == 0;
}

const char* relabel(const char* name) {
  int fd = open(name, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return open_failed;
  struct stat st;
  const char* line = not_divx;
  char handler[4], compression[4];
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    line = open_failed;
  } else if (pread(fd, handler, 4, 112) == 4 && accepted(handler) &&
             pread(fd, compression, 4, 188) == 4 && accepted(compression)) {
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    bool written = pwrite(fd, "XVID", 4, 112) == 4 && pwrite(fd, "XVID", 4, 188) == 4;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    line = written ? changed : change_failed;
  }
  if (close(fd) != 0 && line == changed) line = change_failed;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // Room for every name with the longest line, and the prompt.
  std::size_t room = sizeof prompt;
  for (int i = 1; i < argc; ++i) room += std::strlen(argv[i]) + sizeof change_failed;
  char* out = static_cast<char*>(std::malloc(room));
  if (out == nullptr) return 1;
  char* end = out;
  for (int i = 1; i < argc; ++i) {
    const char* line = relabel(argv[i]);
    std::size_t name_length = std::strlen(argv[i]), line_length = std::strlen(line);
    std::memcpy(end, argv[i], name_length);
    std::memcpy(end + name_length, line, line_length);
    end += name_length + line_length;
  }
  std::memcpy(end, prompt, sizeof prompt - 1);
  end += sizeof prompt - 1;
  if (write(1, out, static_cast<std::size_t>(end - out)) < 0) return 1;
  std::free(out);
  char c;
  return read(0, &c, 1) < 0 ? 1 : 0;
}
