// Interruptions on POSIX: a handler that only records the signal and tells the
// output to bound its waits, the end of the run by that same signal once the
// file in hand is done, and every signal held around a rewrite.
#include "cli/interruption.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "cli/console.h"

namespace {

// The signals that end a run, the file in hand finished first.
constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The signal that came, or 0.
volatile sig_atomic_t recorded_signal = 0;

// The bytes of a signal set as the kernel takes it: one bit per signal, 64
// signals on the processors the tool is built for.
constexpr std::size_t kernel_signal_set_size = (_NSIG - 1) / 8;

extern "C" void record_signal(int signal_number) {
  recorded_signal = signal_number;
  note_output_interruption();
}

// Gives each watched signal its default action again, where this file's
// handler had taken it.
void restore_default_actions() {
  for (int signal_number : watched_signals) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == record_signal) {
      signal(signal_number, SIG_DFL);
    }
  }
}

// Writes out the output and ends the program by the signal that came, as its
// default action does: the shell sees 128 plus its number, and SIGQUIT leaves
// its core dump. A further signal of the same kind meanwhile ends the program
// at once, one of another kind gives the rest of the output up.
[[noreturn]] void end_by_recorded_signal() {
  int signal_number = recorded_signal;
  flush_output();
  restore_default_actions();
  raise(signal_number);
  _exit(128 + signal_number);  // only if the signal is held or ignored after all
}

}  // namespace

void watch_interruptions() {
  struct sigaction action = {};
  action.sa_handler = record_signal;
  sigfillset(&action.sa_mask);
  // No SA_RESTART: a wait for the reader of the output or for a leased file
  // ends when the signal comes, so that the run ends. SA_RESETHAND: a second
  // signal of the same kind ends the program at once.
  action.sa_flags = SA_RESETHAND;
  for (int signal_number : watched_signals) {
    // A signal ignored from the start (nohup, a background job) stays ignored.
    struct sigaction before;
    if (sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

void file_done() {
  if (recorded_signal != 0) end_by_recorded_signal();
}

const volatile std::sig_atomic_t* interruption_flag() { return &recorded_signal; }

// From the wait for input on, a signal takes its default action at once.
void begin_wait_for_input() {
  if (recorded_signal != 0) end_by_recorded_signal();
  restore_default_actions();
  // A signal between the look above and the restore was recorded, not acted on.
  if (recorded_signal != 0) end_by_recorded_signal();
}

void end_wait_for_input(bool) {}

// The C library's sigprocmask leaves out the signals it keeps for itself (32
// and 33 with glibc), whose default action also ends a program; the system
// call holds them too.
HeldInterruptions::HeldInterruptions() {
  static_assert(kernel_signal_set_size <= sizeof held_before_, "");
  std::uint64_t all[2];
  std::memset(all, 0xFF, sizeof all);
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, all, held_before_, kernel_signal_set_size);
}

HeldInterruptions::~HeldInterruptions() {
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, held_before_, nullptr, kernel_signal_set_size);
}
