// Interruptions on Windows: a console control handler that records the
// interruption, and the main thread that ends the program once the file in
// hand has its line, or once the wait for input is cut short.
#include "cli/interruption.h"

#include <windows.h>

namespace {

// Set by the handler when an interruption comes.
volatile std::sig_atomic_t interrupted = 0;

// Signalled by the handler once it has set interrupted.
HANDLE interruption_recorded = nullptr;

// Held by the main thread until its wait for input begins.
SRWLOCK files_lock = SRWLOCK_INIT;

// The main thread, whose wait for input the handler cuts short.
HANDLE main_thread = nullptr;

// How long the main thread waits, after a console read ended without input, for
// the handler that Ctrl+C may have started on its own thread a moment after it
// cut the read short (Windows 8 and later).
constexpr DWORD handler_delay_limit_ms = 100;

// How long the handler tries to cut the wait for input short. Windows Vista and
// 7 cannot cut a console read short, and no try ever succeeds there.
constexpr int cancel_tries = 50;
constexpr DWORD cancel_try_interval_ms = 20;

// Ends the program with the status the console's default handler gives. No
// shut-down code needs to run, and TerminateProcess takes no lock.
[[noreturn]] void end_as_interrupted() {
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  ExitProcess(STATUS_CONTROL_C_EXIT);  // only if the system refused
}

// Windows calls this on a thread of its own for Ctrl+C, Ctrl+Break and the
// closing of the console window. It records the interruption and waits: while
// files are being worked on, the main thread sees the record after the file
// in hand and ends the program. Once the main thread waits for input, every
// file is done and every text written out; that wait is cut short, again until
// it is (it may not have begun yet), and the main thread ends the program
// after it: ending it from here could stop the main thread inside a console
// read, which Wine then kills. Only then does the handler return, saying that
// it has dealt with the interruption, so that no other handler ends the
// program meanwhile. Where the read cannot be cut short, the handler ends the
// program itself.
BOOL WINAPI on_console_interruption(DWORD) {
  interrupted = 1;
  SetEvent(interruption_recorded);
  AcquireSRWLockExclusive(&files_lock);
  for (int tries = 0; tries < cancel_tries; ++tries) {
    if (CancelSynchronousIo(main_thread)) return TRUE;
    Sleep(cancel_try_interval_ms);
  }
  end_as_interrupted();
}

}  // namespace

void watch_interruptions() {
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
  interruption_recorded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  AcquireSRWLockExclusive(&files_lock);
  SetConsoleCtrlHandler(on_console_interruption, TRUE);
}

void end_run_if_interrupted() {
  if (interrupted) end_as_interrupted();
}

const volatile std::sig_atomic_t* interruption_flag() { return &interrupted; }

void begin_wait_for_input_or_end_run() {
  if (interrupted) end_as_interrupted();
  ReleaseSRWLockExclusive(&files_lock);
}

void end_run_if_wait_interrupted(bool input_ended) {
  // A console read that Ctrl+C cut short ends as end of input, and the handler
  // may not have run yet. Only a console read waits for it.
  DWORD mode;
  if (input_ended && !interrupted && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
    WaitForSingleObject(interruption_recorded, handler_delay_limit_ms);
  }
  if (interrupted) end_as_interrupted();
}

HeldInterruptions::HeldInterruptions() {}

HeldInterruptions::~HeldInterruptions() {}
