// pipe_end serve NAME: makes the named pipe \\.\pipe\NAME with room for one
// client, prints "listening", waits for its first client and prints
// "first client sent: " and what that client wrote (nothing, when it wrote
// nothing before it let go).
// pipe_end send NAME TEXT: connects to \\.\pipe\NAME as a client and writes TEXT.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string name = std::string("\\\\.\\pipe\\") + argv[2];
  if (std::strcmp(argv[1], "serve") == 0 && argc == 3) {
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    std::puts("listening");
    std::fflush(stdout);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    char text[256];
    DWORD n = 0;
    if (!ReadFile(pipe, text, sizeof text, &n, nullptr)) n = 0;
    std::printf("first client sent: %.*s\n", static_cast<int>(n), text);
    CloseHandle(pipe);
    return 0;
  }
  if (std::strcmp(argv[1], "send") == 0 && argc == 4) {
    HANDLE pipe = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    DWORD n = 0;
    bool sent = WriteFile(pipe, argv[3], static_cast<DWORD>(std::strlen(argv[3])), &n, nullptr);
    CloseHandle(pipe);
    return sent ? 0 : 1;
  }
  return 2;
}
