#pragma once

// Lines for a person at a terminal: they follow a terse diagnostic only when
// standard error is a terminal, so that scripts see exactly the terse lines.

// True when standard error is a terminal.
bool stderr_is_terminal();

// After a failed open: "  reason: <the system's text for err>", on a terminal
// only.
void explain_failure(int err);
