#ifndef AVI_RELABEL_CLI_INTERRUPTION_H
#define AVI_RELABEL_CLI_INTERRUPTION_H

// How an interrupted run ends. Ctrl+C, SIGTERM, SIGHUP and SIGQUIT on POSIX,
// and Ctrl+C, Ctrl+Break and the closing of the console on Windows, end the
// run as soon as the file in hand is finished and its line printed; all output
// is written out, and the program then ends as the interruption itself ends a
// program. A run that waits for a reader of its output or for a key ends at
// once. interruption_posix.cpp and interruption_win32.cpp implement this header.

/// Starts watching for interruptions; called once, before anything is printed.
void watch_interruptions();

/// Marks the start of work on one file: an interruption from now on waits for file_done.
void file_begun();

/// Marks that the file's line is printed. Ends the program, all output written out, when
/// an interruption came; returns otherwise.
void file_done();

/// Returns true once an interruption has come (on Windows never: an interruption there
/// waits for the file in hand itself, and nothing else waits for it).
bool interruption_came();

/// Stops watching, before the wait for input: ends the program, all output written out,
/// when an interruption came, and from now on any interruption ends it at once.
void stop_watching();

#endif  // AVI_RELABEL_CLI_INTERRUPTION_H
