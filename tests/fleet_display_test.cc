// The fleet's terminal display on strings: the rows drawn for a terminal of a
// given size, the redraw over the last drawing, the erasure and the pace.

#include "flasher/fleet_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "imagelib/sys/fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = FleetDisplay::Clock;

// A drawn row: from the start of the line, cleared to its end.
std::string row(const std::string& text) { return "\r" + text + "\033[K\n"; }

TEST(FleetDisplay, DrawsEachRowCutToTheTerminal) {
  const std::string a = "/dev/ttyUSB0: flashing 12/67 frames, 12/67 KiB, 10.9 KiB/s, 0:05 left";
  const std::string b = "/dev/ttyUSB1: done";
  const std::vector<std::string> four = {"/dev/a: done", "/dev/b: done", "/dev/c: done",
                                         "/dev/d: done"};
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    TerminalSize size;
    std::string text;
  };
  const Case cases[] = {
      {"a terminal that does not tell its size", {a, b}, {0, 0}, row(a) + row(b)},
      {"wide enough", {a, b}, {200, 50}, row(a) + row(b)},
      // The last column stays free: a row as wide as the terminal would wrap
      // on some.
      {"cut to one less than the width", {a, b}, {20, 50}, row(a.substr(0, 19)) + row(b)},
      {"as long as fits", {b}, {static_cast<size_t>(b.size()) + 1, 50}, row(b)},
      {"one byte too long", {b}, {b.size(), 50}, row(b.substr(0, b.size() - 1))},
      {"cut on a whole character",
       {"ab\xc3\xa9"
        "cd"},
       {4, 50},
       row("ab")},
      {"a character that fits whole",
       {"ab\xc3\xa9"
        "cd"},
       {5, 50},
       row("ab\xc3\xa9")},
      // The cursor moves up over the display's rows to redraw it; the top
      // row is as far as it goes, and one row is left for the cursor.
      {"as many devices as rows fit", {four[0], four[1]}, {80, 3}, row(four[0]) + row(four[1])},
      {"more devices than rows", four, {80, 3}, row(four[0]) + row("(3 more devices)")},
      {"room for the count only", four, {80, 2}, row("(4 more devices)")},
      {"a terminal of one row tells nothing",
       four,
       {80, 1},
       row(four[0]) + row(four[1]) + row(four[2]) + row(four[3])},
      {"the count cut too", four, {5, 3}, row("/dev") + row("(3 m")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FleetDisplay display;
    EXPECT_EQ(display.draw(k.rows, k.size, Clock::now()), k.text);
  }
}

TEST(FleetDisplay, RedrawsOverItselfAndErasesItself) {
  FleetDisplay display;
  const Clock::time_point t = Clock::now();
  EXPECT_EQ(display.clear(), "");  // never drawn: nothing on the screen
  EXPECT_EQ(display.draw({"a", "b"}, {}, t), row("a") + row("b"));
  // Up over the rows last drawn, however many there are now.
  EXPECT_EQ(display.draw({"a", "b", "c", "d"}, {80, 3}, t),
            "\033[2A" + row("a") + row("(3 more devices)"));
  EXPECT_EQ(display.draw({"a", "b", "c"}, {}, t), "\033[2A" + row("a") + row("b") + row("c"));
  EXPECT_EQ(display.clear(), "\033[3A\r\033[J");
  EXPECT_EQ(display.clear(), "");
  // After an erasure the next drawing starts where the cursor is.
  EXPECT_EQ(display.draw({"a"}, {}, t), row("a"));
  // Nothing to show: what was shown goes, and nothing is left to erase (an
  // empty display must not move the cursor: "\033[0A" moves it one row).
  EXPECT_EQ(display.draw({}, {}, t), "\033[1A\r\033[J");
  EXPECT_EQ(display.draw({}, {}, t), "");
  EXPECT_EQ(display.clear(), "");
}

// Ten drawings a second at most: a wait sleeps until the next is due, and
// wakes just after it, never before.
TEST(FleetDisplay, RedrawsAtItsPace) {
  FleetDisplay display;
  const Clock::time_point t = Clock::now();
  EXPECT_TRUE(display.due(t));  // the first comes at once
  EXPECT_EQ(display.wait_ms(t), 1);
  display.draw({"a"}, {}, t);
  EXPECT_FALSE(display.due(t));
  EXPECT_FALSE(display.due(t + 99ms));
  EXPECT_TRUE(display.due(t + 100ms));
  EXPECT_EQ(display.wait_ms(t), 101);
  EXPECT_EQ(display.wait_ms(t + 40ms), 61);
  EXPECT_EQ(display.wait_ms(t + 100ms), 1);
  EXPECT_EQ(display.wait_ms(t + 5s), 1);
}

TEST(FleetDisplay, TheTerminalsSize) {
  const UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  const UniqueFd slave(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave.valid());
  winsize size{};
  size.ws_col = 57;
  size.ws_row = 13;
  ASSERT_EQ(ioctl(master.get(), TIOCSWINSZ, &size), 0);
  const TerminalSize got = terminal_size(slave.get());
  EXPECT_EQ(got.columns, 57u);
  EXPECT_EQ(got.rows, 13u);
  // Not a terminal: nothing known, so nothing is cut.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const UniqueFd read_end(p[0]), write_end(p[1]);
  const TerminalSize none = terminal_size(write_end.get());
  EXPECT_EQ(none.columns, 0u);
  EXPECT_EQ(none.rows, 0u);
}

}  // namespace
