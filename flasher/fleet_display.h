#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// The fleet's progress on a terminal: one row per device, redrawn in place.

// A terminal's size in characters; 0 where it does not tell.
struct TerminalSize {
  size_t columns = 0;
  size_t rows = 0;
};

// The size of the terminal on `fd`; zeros when it is none or does not say.
TerminalSize terminal_size(int fd);

// The rows of the display and where it stands on the screen. It only makes
// the text (cursor moves, rows, erasures) for its caller to write, so that it
// can be shown and tested on any size of terminal.
class FleetDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  // The text that draws `rows` (one per device) over the last drawing. Each
  // row is cut to the width, on a whole character, with the last column left
  // free, so that none can wrap: moving up one row a line must find the
  // display's first. Likewise the cursor cannot move up past the top: with
  // more devices than the terminal has rows, the last row that fits says how
  // many are left out.
  std::string draw(const std::vector<std::string>& rows, TerminalSize size, Clock::time_point now);

  // The text that erases the display; empty when it is not on the screen.
  std::string clear();

  // A redraw is due: the last was Progress::kRedrawInterval ago or more
  // (never drawn: at once).
  bool due(Clock::time_point now) const;

  // How long, in milliseconds, a wait may sleep before the next redraw is due.
  int wait_ms(Clock::time_point now) const;

 private:
  bool shown_ = false;
  size_t lines_ = 0;               // rows the display took when last drawn
  Clock::time_point last_draw_{};  // long ago: the first comes at once
};
