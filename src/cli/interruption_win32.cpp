// Interruptions on Windows: a console control handler that records the
// interruption, and the main thread that ends the program once the file in
// hand has its line, or once the wait for input is cut short.
#include "cli/interruption.h"

#include <windows.h>

namespace {

// Set by the handler when an interruption comes, once it has made every call
// to the system it makes before its wait: from then on the main thread may
// end the program at any moment.
volatile std::sig_atomic_t interrupted = 0;

// Signalled by the handler just before it sets interrupted.
HANDLE interruption_recorded = nullptr;

// Held by the main thread until its wait for input begins.
SRWLOCK files_lock = SRWLOCK_INIT;

// The main thread, whose wait for input the handler cuts short.
HANDLE main_thread = nullptr;

// Set while the main thread waits for input (a console read may be in progress).
volatile LONG waiting_for_input = 0;

// The thread of the first handler that ran, published before
// interruption_recorded is signalled.
HANDLE volatile handler_thread = nullptr;

// How long the main thread waits, after a console read ended without input, for
// the handler that Ctrl+C may have started on its own thread a moment after it
// cut the read short (Windows 8 and later).
constexpr DWORD handler_delay_limit_ms = 100;

// How long the handler tries to cut the wait for input short. Windows Vista and
// 7 cannot cut a console read short, and no try ever succeeds there.
constexpr int cancel_tries = 50;
constexpr DWORD cancel_try_interval_ms = 20;

// How long the main thread waits, after the wait for input, for the handler's
// thread to have ended; it ends within one cancel_try_interval_ms.
constexpr DWORD handler_end_limit_ms = 2000;

// Ends the program with the status the console's default handler gives. No
// shut-down code needs to run, and TerminateProcess takes no lock.
[[noreturn]] void end_as_interrupted() {
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  ExitProcess(STATUS_CONTROL_C_EXIT);  // only if the system refused
}

// Ends the program from the main thread after the wait for input, once the
// handler's thread has ended: no thread of the program is inside a call to the
// system then. (Under Wine a process that ends while another of its threads
// waits for the server's answer to a call can be killed by SIGSEGV.)
[[noreturn]] void end_after_handler() {
  if (handler_thread != nullptr) WaitForSingleObject(handler_thread, handler_end_limit_ms);
  end_as_interrupted();
}

// Windows calls this on a thread of its own for Ctrl+C, Ctrl+Break and the
// closing of the console window. It makes its calls to the system first and
// then records the interruption and waits: while files are being worked on,
// the main thread sees the record after the file in hand and ends the program,
// this thread waiting on the files lock, inside no call. Once the main thread
// waits for input, every file is done and every text written out; that wait is
// cut short, again until it is, for as long as it lasts, and the handler
// returns, saying that it has dealt with the interruption, so that no other
// handler ends the program; the main thread ends the program once this thread
// has ended. Where the read cannot be cut short, the handler ends the program
// itself.
BOOL WINAPI on_console_interruption(DWORD) {
  HANDLE own = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &own, SYNCHRONIZE,
                  FALSE, 0);
  if (InterlockedCompareExchangePointer(&handler_thread, own, nullptr) != nullptr) {
    CloseHandle(own);  // a later handler: the first is waited for
  }
  SetEvent(interruption_recorded);
  MemoryBarrier();
  interrupted = 1;
  AcquireSRWLockExclusive(&files_lock);
  for (int tries = 0; waiting_for_input; ++tries) {
    if (tries == cancel_tries) end_as_interrupted();
    if (CancelSynchronousIo(main_thread)) break;
    Sleep(cancel_try_interval_ms);
  }
  return TRUE;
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
  // Set before the handler can take the lock, so that it cuts the read short
  // for as long as it may be in progress.
  waiting_for_input = 1;
  ReleaseSRWLockExclusive(&files_lock);
}

void end_run_if_wait_interrupted(bool input_ended) {
  InterlockedExchange(&waiting_for_input, 0);
  // A console read that Ctrl+C cut short ends as end of input, and the handler
  // may not have run yet. Only a console read waits for it.
  DWORD mode;
  if (input_ended && !interrupted && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) &&
      WaitForSingleObject(interruption_recorded, handler_delay_limit_ms) == WAIT_OBJECT_0) {
    end_after_handler();
  }
  if (interrupted) end_after_handler();
}

HeldInterruptions::HeldInterruptions() {}

HeldInterruptions::~HeldInterruptions() {}
