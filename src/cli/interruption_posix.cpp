// Interruptions on POSIX: a handler that only records the first signal and
// tells the output to bound its waits, the end of the run by that signal once
// the file in hand is done, and every signal held around a rewrite.
#include "cli/interruption.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cli/console.h"

namespace {

// The signals whose default action ends a program, that a program may catch,
// and that come from outside it; the real-time signals the C library lets a
// program catch (SIGRTMIN to SIGRTMAX) join them. Each ends a run the same
// way, the file in hand finished first. The faults a program raises itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS) keep their
// default, and so do SIGPIPE and SIGXFSZ, which are ignored.
constexpr int ending_signals[] = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The signals this file's handler was given to, as watch_interruptions found them.
int watched_signals[sizeof ending_signals / sizeof *ending_signals + 64];
int watched_count = 0;

// The signal that came, or 0.
volatile sig_atomic_t recorded_signal = 0;

// The bytes of a signal set as the kernel takes it: one bit per signal, 64
// signals on the processors the tool is built for.
constexpr std::size_t kernel_signal_set_size = (_NSIG - 1) / 8;

// The signal mask from before the one HeldInterruptions that lives, as the
// kernel keeps it.
std::uint64_t mask_before_hold[2];
static_assert(kernel_signal_set_size <= sizeof mask_before_hold,
              "the kernel's signal set is larger than the room kept for it");

// Set once the wait for input begins: from then on a signal ends the program
// at once.
volatile sig_atomic_t waiting_for_input = 0;

// Once an interruption came, a timer sends tick_signal every tick_interval_ns.
// Each tick cuts short whatever call the output waits in: a write that a
// terminal takes only whole, a write or a poll begun just after the handler
// ran, when the output had already looked at the interruption and found none.
// So no wait of the output outlasts its stall limit (console.h), whatever the
// descriptor and whenever the signal lands. The tick signal is never held
// during the run, whatever mask the program started with. The handler knows a
// tick by its origin (SI_TIMER, or SI_KERNEL from the interval timer that
// stands in where no POSIX timer can be made) and does nothing else with it.
constexpr int tick_signal = SIGALRM;
constexpr long tick_interval_ns = 100 * 1000 * 1000;
volatile sig_atomic_t ticking = 0;
int tick_timer = -1;  // the kernel's number for the timer, once it is made
volatile sig_atomic_t interval_timer_ticks = 0;  // set once setitimer ticks instead

// Whether tick_signal was ignored or held from the start: the handler still
// takes it, for the ticks, and drops the rest, as the ignored or held signal it
// was would never have ended the program.
bool tick_signal_dropped = false;

// What the kernel's timer_settime(2) takes: the C library's itimerspec may
// have another time_t on the 32-bit processors, where this call's is long.
struct KernelTimerSpec {
  long interval_seconds, interval_ns, first_seconds, first_ns;
};

// What the kernel's setitimer(2) takes, likewise of long on every processor.
struct KernelIntervalTimer {
  long interval_seconds, interval_us, first_seconds, first_us;
};

// Makes the timer and starts the ticks, once, by the kernel's own calls: they
// are safe in a signal handler, and a program that never meets a signal
// starts no faster or slower for them (the C library's timer_create brings
// its threads' machinery along, which costs every start). Where no POSIX
// timer can be made (a sandbox refuses timer_create, or RLIMIT_SIGPENDING
// leaves no room for its signal: EAGAIN), the process's interval timer ticks
// instead, whose signal needs no such room.
void start_ticks() {
  if (ticking) return;
  ticking = 1;
  int saved_errno = errno;
  sigevent tick = {};
  tick.sigev_notify = SIGEV_SIGNAL;
  tick.sigev_signo = tick_signal;
  int timer;
  if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &tick, &timer) == 0) {
    tick_timer = timer;
    const KernelTimerSpec every = {0, tick_interval_ns, 0, tick_interval_ns};
    if (syscall(SYS_timer_settime, timer, 0, &every, nullptr) == 0) {
      errno = saved_errno;
      return;
    }
  }
  interval_timer_ticks = 1;
  const KernelIntervalTimer every = {0, tick_interval_ns / 1000, 0, tick_interval_ns / 1000};
  syscall(SYS_setitimer, ITIMER_REAL, &every, nullptr);
  errno = saved_errno;
}

// Stops the ticks. Safe in a signal handler.
void stop_ticks() {
  if (tick_timer >= 0) {
    const KernelTimerSpec never = {};
    syscall(SYS_timer_settime, tick_timer, 0, &never, nullptr);
  }
  if (interval_timer_ticks) {
    const KernelIntervalTimer never = {};
    syscall(SYS_setitimer, ITIMER_REAL, &never, nullptr);
  }
}

// Whether the signal the handler was given is one of the ticks.
bool is_tick(int signal_number, const siginfo_t* info) {
  if (info == nullptr || signal_number != tick_signal) return false;
  return info->si_code == SI_TIMER || (interval_timer_ticks && info->si_code == SI_KERNEL);
}

// Gives each watched signal its default action again.
void restore_default_actions() {
  for (int i = 0; i < watched_count; ++i) signal(watched_signals[i], SIG_DFL);
}

// Ends the program by signal_number, as its default action does: the shell
// sees 128 plus its number, and SIGQUIT leaves its core dump. Every other
// signal is held meanwhile, so that none that comes now ends the program by
// its own default action instead. The kernel drops a signal at its default
// action that the first process of a PID namespace (a container's) sends
// itself: that process ends with status 128 plus the number instead. Safe in
// a signal handler.
[[noreturn]] void end_by_signal(int signal_number) {
  sigset_t all, just_it;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  stop_ticks();
  restore_default_actions();
  raise(signal_number);  // held until it alone is let through
  sigemptyset(&just_it);
  sigaddset(&just_it, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_it, nullptr);
  _exit(128 + signal_number);  // dropped, or ignored after all
}

extern "C" void record_signal(int signal_number, siginfo_t* info, void*) {
  // A tick has done its work by cutting a call short.
  if (is_tick(signal_number, info)) return;
  if (signal_number == tick_signal && tick_signal_dropped) return;
  // The first signal sets how the program ends, whatever comes after it.
  if (recorded_signal == 0) recorded_signal = signal_number;
  // At the prompt every file is done and the output written out.
  if (waiting_for_input) end_by_signal(recorded_signal);
  // A further signal gives up the rest of an output that is not a file
  // (console.h); the file in hand is finished all the same, as nothing waits
  // for long once a signal came, and its line is written.
  note_output_interruption();
  start_ticks();
}

// Writes out the output and ends the program by the signal that came first.
[[noreturn]] void end_by_recorded_signal() {
  flush_output();
  end_by_signal(recorded_signal);
}

// Gives signal_number to the handler, unless it was ignored from the start
// (nohup, a background job): then it stays ignored. One call for each signal
// that was not; signals are held meanwhile (watch_interruptions), and putting
// SIG_IGN back drops one that came in between. The tick signal keeps the
// handler all the same, for the ticks, which drops the rest; so it does when
// the program started with it held (held_at_start), as it is let through from
// now on.
void watch(int signal_number, const struct sigaction& action, const sigset_t& held_at_start) {
  struct sigaction before;
  if (sigaction(signal_number, &action, &before) != 0) return;
  bool ignored = before.sa_handler == SIG_IGN;
  if (signal_number == tick_signal) {
    tick_signal_dropped = ignored || sigismember(&held_at_start, tick_signal) == 1;
    if (!tick_signal_dropped) watched_signals[watched_count++] = signal_number;
  } else if (!ignored) {
    watched_signals[watched_count++] = signal_number;
  } else {
    signal(signal_number, SIG_IGN);
  }
}

}  // namespace

void watch_interruptions() {
  // A file-size limit (ulimit -f) makes a write fail like a full disk, so the
  // old bytes are put back and the run goes on, instead of ending the run in
  // the middle of a rewrite. A reader that has gone (| head) makes a write of
  // output fail, which is ignored, instead of ending the run before the
  // remaining files.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action = {};
  action.sa_sigaction = record_signal;
  sigfillset(&action.sa_mask);
  // No SA_RESTART: a wait for the reader of the output or for a leased file
  // ends when the signal comes, so that the run ends. No SA_RESETHAND: a
  // further signal, of any kind, comes to the handler too, so that it neither
  // sets another end nor takes the lines still held with it.
  action.sa_flags = SA_SIGINFO;
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  for (int signal_number : ending_signals) watch(signal_number, action, before);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX && watched_count <
       static_cast<int>(sizeof watched_signals / sizeof *watched_signals); ++signal_number) {
    watch(signal_number, action, before);
  }
  // The ticks must reach the handler, whatever the program was started with.
  sigdelset(&before, tick_signal);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

void end_run_if_interrupted() {
  if (recorded_signal != 0) end_by_recorded_signal();
}

const volatile std::sig_atomic_t* interruption_flag() { return &recorded_signal; }

// From the wait for input on, a signal ends the program at once, as its
// default action does.
void begin_wait_for_input_or_end_run() {
  if (recorded_signal != 0) end_by_recorded_signal();
  waiting_for_input = 1;
  // A signal between the look above and the line before was recorded, not acted on.
  if (recorded_signal != 0) end_by_recorded_signal();
}

void end_run_if_wait_interrupted(bool) {}

// The C library's sigprocmask leaves out the signals it keeps for itself (32
// and 33 with glibc), whose default action also ends a program; the system
// call holds them too.
HeldInterruptions::HeldInterruptions() {
  std::uint64_t all[2];
  std::memset(all, 0xFF, sizeof all);
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, all, mask_before_hold, kernel_signal_set_size);
}

HeldInterruptions::~HeldInterruptions() {
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask_before_hold, nullptr, kernel_signal_set_size);
}
