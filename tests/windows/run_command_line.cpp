// run_command_line: starts a program with the command line held in the
// environment variable COMMAND_LINE, exactly as it stands there, lets it share
// this program's standard streams and exits with its exit status. Shows how the
// C runtime splits quotes and blanks, untouched by any shell or launcher.
#include <windows.h>

int main() {
  char line[32768];
  DWORD length = GetEnvironmentVariableA("COMMAND_LINE", line, sizeof line);
  if (length == 0 || length >= sizeof line) return 126;

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 127;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
