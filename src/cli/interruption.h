#ifndef AVI_RELABEL_CLI_INTERRUPTION_H
#define AVI_RELABEL_CLI_INTERRUPTION_H

// How an interrupted run ends. Ctrl+C, SIGTERM, SIGHUP and SIGQUIT on POSIX,
// and Ctrl+C, Ctrl+Break and the closing of the console on Windows, end the
// run as soon as the file in hand is finished and its line printed; all output
// is written out, and the program then ends as the interruption itself ends a
// program. A run that waits for a key ends at once, and on POSIX so does one
// that waits for a reader of its output. interruption_posix.cpp and
// interruption_win32.cpp implement this header.

/// Starts watching for interruptions; called once, before anything is printed.
void watch_interruptions();

/// Marks that a file's line is printed. Ends the program, all output written out, when an
/// interruption came during that file or before it; returns otherwise, and the next file
/// is begun.
void file_done();

/// Returns true once an interruption has come.
bool interruption_came();

/// Called before the wait for input, every file done: ends the program, all output written
/// out, when an interruption came, and from now on any interruption ends the wait at once.
void begin_wait_for_input();

/// Called after the wait for input: ends the program when an interruption ended the wait.
void end_wait_for_input();

#endif  // AVI_RELABEL_CLI_INTERRUPTION_H
