// hold_file NAME: opens NAME for reading and writing without sharing it with
// any other program, prints "held" and keeps it until its input ends or a
// line arrives. Prints "failed" and exits 1 when the open fails.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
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
