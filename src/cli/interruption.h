#ifndef AVI_RELABEL_CLI_INTERRUPTION_H
#define AVI_RELABEL_CLI_INTERRUPTION_H

// How an interrupted run ends. Ctrl+C, SIGTERM, SIGHUP and SIGQUIT on POSIX,
// and Ctrl+C, Ctrl+Break and the closing of the console on Windows, end the
// run as soon as the file in hand is finished and its line printed; the output
// so far is written out while its reader takes it, and the program then ends
// as the interruption itself ends a program. A run that waits for a key ends
// at once. interruption_posix.cpp and interruption_win32.cpp implement this
// header; they are the only code that knows of signals and console events.

#include <csignal>
#include <cstdint>

/// Starts watching for interruptions; called once, before anything is printed.
void watch_interruptions();

/// Marks that a file's line is printed. Ends the program, the output written out, when an
/// interruption came during that file or before it; returns otherwise, and the next file
/// is begun.
void file_done();

/// Returns the flag that is nonzero once an interruption has come, for a wait that must
/// not begin after one (the wait for a leased file).
const volatile std::sig_atomic_t* interruption_flag();

/// Called before the wait for input, every file done: ends the program, the output
/// written out, when an interruption came, and from now on any interruption ends the
/// wait at once.
void begin_wait_for_input();

/// Called after the wait for input, input_ended telling whether it ended without a
/// character: ends the program when an interruption ended the wait.
void end_wait_for_input(bool input_ended);

/// Holds every interruption for its lifetime, as far as the system lets a program hold
/// them: on POSIX every signal but SIGKILL and SIGSTOP, the C library's own among them;
/// on Windows nothing, as console interruptions wait for the whole file anyway. Made
/// around the rewrite of a file's codes, so that a failed write is always put right;
/// nothing outside the program may be waited for while it lives.
class HeldInterruptions {
 public:
  HeldInterruptions();
  ~HeldInterruptions();
  HeldInterruptions(const HeldInterruptions&) = delete;
  HeldInterruptions& operator=(const HeldInterruptions&) = delete;

 private:
  std::uint64_t held_before_[2] = {};  // the signal mask before, as the kernel keeps it
};

#endif  // AVI_RELABEL_CLI_INTERRUPTION_H
