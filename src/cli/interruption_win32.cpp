// Interruptions on Windows: a console control handler that records the
// interruption, and the main thread that ends the program once the file in
// hand has its line, or once the wait for input is cut short.
#include "cli/interruption.h"

#include <windows.h>

namespace {

// Set by the handler when an interruption comes.
volatile LONG interrupted = 0;

// Held by the main thread until its wait for input begins.
SRWLOCK files_lock = SRWLOCK_INIT;

// The main thread, whose wait for input the handler cuts short.
HANDLE main_thread = nullptr;

// Ends the program with the status the console's default handler gives. Only
// the main thread calls this, where it holds nothing of the C runtime and every
// text is written out: ending the program from the handler's thread would stop
// the main thread wherever it is, perhaps holding the lock of a standard
// stream, or in a console read that Wine then has to kill. No shut-down code
// needs to run.
[[noreturn]] void end_as_interrupted() {
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  ExitProcess(STATUS_CONTROL_C_EXIT);  // only if the system refused
}

// Windows calls this on a thread of its own for Ctrl+C, Ctrl+Break and the
// closing of the console window. It records the interruption and waits: while
// files are being worked on, the main thread sees the record after the file
// in hand and ends the program. Once the main thread waits for input, that
// wait is cut short, again until it is (it may not have begun yet), and the
// main thread ends the program after it. Only then does the handler return,
// saying that it has dealt with the interruption, so that no other handler
// ends the program meanwhile.
BOOL WINAPI on_console_interruption(DWORD) {
  InterlockedExchange(&interrupted, 1);
  AcquireSRWLockExclusive(&files_lock);
  while (!CancelSynchronousIo(main_thread)) Sleep(20);
  return TRUE;
}

}  // namespace

void watch_interruptions() {
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
  AcquireSRWLockExclusive(&files_lock);
  SetConsoleCtrlHandler(on_console_interruption, TRUE);
}

void file_done() {
  if (interruption_came()) end_as_interrupted();
}

bool interruption_came() { return InterlockedCompareExchange(&interrupted, 0, 0) != 0; }

void begin_wait_for_input() {
  if (interruption_came()) end_as_interrupted();
  ReleaseSRWLockExclusive(&files_lock);
}

void end_wait_for_input() {
  if (interruption_came()) end_as_interrupted();
}
