// Interruptions on POSIX: a handler that only records the signal, and the end
// of the run by that same signal once the file in hand is done.
#include "cli/interruption.h"

#include <signal.h>
#include <unistd.h>

#include "cli/console.h"

namespace {

// The signals that end a run, the file in hand finished first.
constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The signal that came, or 0.
volatile sig_atomic_t recorded_signal = 0;

extern "C" void record_signal(int signal_number) { recorded_signal = signal_number; }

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

// Writes out all output and ends the program by the signal that came, as its
// default action does: the shell sees 128 plus its number, and SIGQUIT leaves
// its core dump. A further signal meanwhile ends the program at once.
[[noreturn]] void end_by_recorded_signal() {
  int signal_number = recorded_signal;
  restore_default_actions();
  flush_output();
  raise(signal_number);
  _exit(128 + signal_number);  // only if the signal is held or ignored after all
}

}  // namespace

void watch_interruptions() {
  struct sigaction action = {};
  action.sa_handler = record_signal;
  sigfillset(&action.sa_mask);
  // No SA_RESTART: a write that waits for a reader of the output ends when the
  // signal comes, so that the run ends. SA_RESETHAND: a second signal of the
  // same kind ends the program at once, should the first come just before
  // such a wait began.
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

bool interruption_came() { return recorded_signal != 0; }

// From the wait for input on, a signal takes its default action at once.
void begin_wait_for_input() {
  restore_default_actions();
  if (recorded_signal != 0) end_by_recorded_signal();
}

void end_wait_for_input() {}
