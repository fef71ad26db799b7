// hold_file NAME [deletable]: opens NAME for reading and writing, prints "held"
// and keeps it until its input ends or a line arrives. Alone it shares the file
// with no other program; with "deletable" it opens it also for deleting and
// shares reading, writing and deleting, as a program does that may rename or
// delete the file while others use it. Prints "failed" and exits 1 when the
// open fails.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "deletable") == 0)) return 2;
  bool deletable = argc == 3;
  DWORD access = GENERIC_READ | GENERIC_WRITE | (deletable ? DELETE : 0);
  DWORD sharing = deletable ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
  HANDLE file = CreateFileA(argv[1], access, sharing, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::puts("failed");
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  (void)std::getchar();
  CloseHandle(file);
  return 0;
}
