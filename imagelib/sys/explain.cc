/*
 * Adds the system's error text below a diagnostic, and stays silent in scripts.
 */
#include "imagelib/sys/explain.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void explain_failure(int err) {
  if (!stderr_is_terminal()) return;
  std::fprintf(stderr, "  reason: %s\n", std::strerror(err));
}
