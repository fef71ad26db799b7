// Interruptions on Windows: a console control handler that waits for the file
// in hand and its line, then ends the program.
#include "cli/interruption.h"

#include <windows.h>

namespace {

// Held by the program from the start of a file's work until its line is printed.
SRWLOCK file_lock = SRWLOCK_INIT;

// Set by the handler before it waits for the file in hand.
volatile LONG interrupted = 0;

// Windows calls this on a thread of its own for Ctrl+C, Ctrl+Break and the
// closing of the console window. It waits for the file in hand and then ends
// the program with the status the default handler gives. It does not hand on
// to that handler: its ExitProcess stops the main thread wherever it is,
// perhaps inside the C runtime holding the lock of standard output, and then
// waits for that lock while the runtime shuts down, for ever. TerminateProcess
// runs no shut-down code; nothing is lost by it, as every text is written out
// as soon as it is complete.
BOOL WINAPI on_console_interruption(DWORD) {
  InterlockedExchange(&interrupted, 1);
  AcquireSRWLockExclusive(&file_lock);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void watch_interruptions() { SetConsoleCtrlHandler(on_console_interruption, TRUE); }

void file_begun() { AcquireSRWLockExclusive(&file_lock); }

void file_done() {
  ReleaseSRWLockExclusive(&file_lock);
  // The handler that waited for this file ends the program; no further file is
  // begun, though the lock would let this thread take it again first.
  if (InterlockedCompareExchange(&interrupted, 0, 0) != 0) {
    for (;;) Sleep(INFINITE);
  }
}

bool interruption_came() { return false; }

void stop_watching() {}
