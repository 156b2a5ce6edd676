#pragma once

#include <signal.h>
#include <termios.h>

// Puts a tty's settings back when SIGINT, SIGTERM or SIGHUP ends the
// process: the handler restores the settings remembered for the open tty,
// then lets the signal end the process as it would have.

// The signals that end a run: SIGINT, SIGTERM and SIGHUP.
sigset_t stop_signal_set();

// Installs `handler` for each of the three signals that the process does
// not ignore (a signal the caller chose to ignore, as nohup or a
// background job does, stays so); the three are blocked while it runs.
void catch_stop_signals(void (*handler)(int));

// Installs the handlers that put the tty back for the three signals.
void restore_tty_on_signals();

// Holds the three signals back until the process ends (they are then never
// delivered): from here the run's exit status is decided.
void block_stop_signals();

// The tty now open and the settings it had before it was opened; one at a
// time per process.
void remember_tty(int fd, const termios& original);
void forget_tty();
