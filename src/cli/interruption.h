#ifndef AVI_RELABEL_CLI_INTERRUPTION_H
#define AVI_RELABEL_CLI_INTERRUPTION_H

// How an interrupted run ends. On POSIX every signal whose default action ends
// a program and that a program may catch (Ctrl+C, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGALRM, the real-time signals and the rest; not the faults a
// program raises itself, SIGSEGV and its kin), and on Windows Ctrl+C,
// Ctrl+Break and the closing of the console, end the run as soon as the file
// in hand is finished and its line printed; the output so far is written out
// while its reader takes it, and the program then ends as the first
// interruption itself ends a program, whatever came after it. A run that waits
// for a key ends at once.
// interruption_posix.cpp and interruption_win32.cpp implement this header;
// they are the only code that knows of signals and console events.

#include <csignal>

/// Starts watching for interruptions; called once, before anything is printed. On POSIX
/// it also ignores SIGPIPE and SIGXFSZ, so that a reader that went away and a file-size
/// limit make a write fail instead of ending the run in the middle.
void watch_interruptions();

/// Called after each file's line. Ends the program, the output written out, when an
/// interruption came during that file or before it; returns otherwise, and the next file
/// is begun.
void end_run_if_interrupted();

/// Returns the flag that is nonzero once an interruption has come, for a wait that must
/// not begin or go on after one (the wait for a leased file, a read tried again).
const volatile std::sig_atomic_t* interruption_flag();

/// Called before the wait for input, every file done: ends the program, the output
/// written out, when an interruption came; returns otherwise, and from now on any
/// interruption ends the wait and the program at once.
void begin_wait_for_input_or_end_run();

/// Called after the wait for input, input_ended telling whether it ended without a
/// character: ends the program when an interruption ended the wait; returns otherwise.
void end_run_if_wait_interrupted(bool input_ended);

/// Holds every interruption for its lifetime, as far as the system lets a program hold
/// them: on POSIX every signal but SIGKILL and SIGSTOP, the C library's own among them;
/// on Windows nothing, as console interruptions wait for the whole file anyway. Made
/// around the rewrite of a file's codes, so that a failed write is always put right; the
/// writes it holds are the only waits it may hold (one on a share or a FUSE file system
/// lasts as long as its server takes), and only one lives at a time.
class HeldInterruptions {
 public:
  HeldInterruptions();
  ~HeldInterruptions();
  HeldInterruptions(const HeldInterruptions&) = delete;
  HeldInterruptions& operator=(const HeldInterruptions&) = delete;
};

#endif  // AVI_RELABEL_CLI_INTERRUPTION_H
