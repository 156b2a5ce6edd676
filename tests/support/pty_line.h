#pragma once

// A pseudo-terminal for the tests of the serial line: the test plays the
// device on the master side, the code under test opens the slave through
// open_tty like a real serial line.

#include <optional>
#include <string>

#include "flasher/serial.h"
#include "imagelib/sys/fd.h"
#include "tests/support/test_util.h"

namespace test {

// False when there is no pty or the slave does not open as a tty.
inline bool open_pty_line(UniqueFd& master, std::string& path, std::optional<Tty>& tty) {
  master.reset(open_pty_master(path));
  if (!master.valid()) return false;
  std::optional<Tty> opened = open_tty(path);
  if (!opened) return false;
  tty.emplace(std::move(*opened));
  return true;
}

}  // namespace test
