#pragma once

#include <termios.h>

// Puts a tty's settings back when SIGINT, SIGTERM or SIGHUP ends the
// process: the handler restores the settings remembered for the open tty,
// then lets the signal end the process as it would have.

// Installs the handlers for the three signals.
void restore_tty_on_signals();

// The tty now open and the settings it had before it was opened; one at a
// time per process.
void remember_tty(int fd, const termios& original);
void forget_tty();
