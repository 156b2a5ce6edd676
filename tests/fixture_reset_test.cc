// --reset in fixture slots, in-process: the modem-control calls are seen
// through an ioctl of the test's own (a pty refuses them), and the board on
// the line answers the pulse, as one wired to it does: its prompt comes only
// once the line has been released. Each board's run is a stand-in that notes
// when it began and ended.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flasher/fixture.h"
#include "flasher/serial.h"
#include "flasher/tty_restore.h"
#include "imagelib/sys/fd.h"
#include "tests/support/modem_calls.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using modem_calls::Clock;

constexpr size_t kBoards = 3;

long long ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

std::string g_log;  // where the stand-in runs note when they began and ended

void note(const char* what) {
  const UniqueFd log(open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  (void)write_all(log.get(), std::string(what) + " " + std::to_string(ticks(Clock::now())) + "\n");
}

// A board's run, in its child: a little time on the line, every frame taken.
int stand_in(Tty&, const std::vector<FlashFrame>& frames, LinkCounts* counts) {
  note("begin");
  std::this_thread::sleep_for(30ms);
  counts->acked = static_cast<uint32_t>(frames.size());
  note("end");
  return 0;
}

struct Span {
  long long begin = 0;
  long long end = 0;
};

std::vector<Span> board_spans() {
  std::vector<Span> spans;
  std::istringstream in(test::read_text(g_log));
  std::string what;
  for (long long at = 0; in >> what >> at;) {
    if (what == "begin") spans.push_back({at, 0});
    if (what == "end" && !spans.empty()) spans.back().end = at;
  }
  return spans;
}

// Waits (briefly) until `calls` modem-control calls have been made.
bool wait_for_calls(size_t calls) {
  const auto until = Clock::now() + 2s;
  while (modem_calls::count < calls) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct SlotRun {
  std::string slot;
  int status = -1;
  std::string err;
};

// One slot of kBoards boards. Each board gives its prompt once the pulse
// before it is over (`calls_per_pulse` calls more; 0: at once); a pulse that
// never comes lets it give the prompt all the same, after a while.
SlotRun run_boards(ModemLine reset, size_t calls_per_pulse) {
  std::string path;
  const UniqueFd master(test::open_pty_master(path));
  EXPECT_TRUE(master.valid());
  Settings opts;
  opts.input = "fw.hex";
  opts.device = path;
  opts.station = true;
  opts.fixture = true;
  opts.count = static_cast<int>(kBoards);
  opts.reset = reset;
  std::atomic<bool> ended{false};
  std::thread board([&] {
    // Bytes before the station has made the line raw would be cooked.
    for (termios t{}; tcgetattr(master.get(), &t) != 0 || cfgetispeed(&t) != B115200;) {
      std::this_thread::sleep_for(1ms);
    }
    for (size_t i = 1; i <= kBoards; ++i) {
      wait_for_calls(i * calls_per_pulse);
      (void)!write(master.get(), "Bldr |", 6);
    }
    const auto until = Clock::now() + 10s;  // a station that never ends: end it
    while (!ended && Clock::now() < until) std::this_thread::sleep_for(2ms);
    if (!ended) kill(getpid(), SIGTERM);
  });
  const std::vector<FlashFrame> frames(3);
  SlotRun r;
  r.slot = path;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = run_fixture(opts, frames, 3 * 984, stand_in);
  r.err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  ended = true;
  board.join();
  // The run holds the stop signals back from its last line to the exit;
  // the next run in this process wants them.
  const sigset_t stop = stop_signal_set();
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  return r;
}

class FixtureReset : public testing::Test {
 protected:
  void SetUp() override { g_log = dir_.file("boards"); }
  test::TempDir dir_;
};

// The line is driven active, held, then released before every board's
// prompt: the first and each after a board's run has ended, never during one.
TEST_F(FixtureReset, PulsesTheLineBeforeEveryBoard) {
  struct Case {
    ModemLine line;
    int bits;
  };
  for (const Case c : {Case{ModemLine::kDtr, TIOCM_DTR}, Case{ModemLine::kRts, TIOCM_RTS}}) {
    SCOPED_TRACE(c.bits);
    unlink(g_log.c_str());
    modem_calls::reset(0);
    const SlotRun r = run_boards(c.line, 2);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot drive"), std::string::npos) << r.err;
    const std::vector<modem_calls::Call> calls = modem_calls::seen();
    const std::vector<Span> spans = board_spans();
    ASSERT_EQ(spans.size(), kBoards) << r.err;
    ASSERT_EQ(calls.size(), 2 * kBoards) << r.err;
    for (size_t i = 0; i < kBoards; ++i) {
      SCOPED_TRACE(i);
      const modem_calls::Call& set = calls[2 * i];
      const modem_calls::Call& clear = calls[2 * i + 1];
      EXPECT_EQ(set.request, static_cast<unsigned long>(TIOCMBIS));
      EXPECT_EQ(set.bits, c.bits);
      EXPECT_EQ(clear.request, static_cast<unsigned long>(TIOCMBIC));
      EXPECT_EQ(clear.bits, c.bits);
      EXPECT_GE(clear.at - set.at, 100ms);
      EXPECT_LT(ticks(clear.at), spans[i].begin);
      if (i > 0) {
        EXPECT_GT(ticks(set.at), spans[i - 1].end);
      }
    }
  }
}

// A tty that refuses the calls gets one warning for its slot, not one per
// board, and every board is flashed; with none no call is made.
TEST_F(FixtureReset, RefusedOrNoneTheBoardsAreFlashed) {
  struct Case {
    ModemLine line;
    int refusal;
    size_t calls;  // made for each board
    std::string warning;
  };
  const std::vector<Case> cases = {
      {ModemLine::kDtr, ENOTTY, 1,
       std::string(": cannot drive DTR: ") + strerror(ENOTTY) + "; going on without a reset"},
      {ModemLine::kNone, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    unlink(g_log.c_str());
    modem_calls::reset(c.refusal);
    const SlotRun r = run_boards(c.line, c.calls);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board_spans().size(), kBoards) << r.err;
    EXPECT_EQ(modem_calls::seen().size(), kBoards * c.calls);
    std::vector<std::string> warnings;
    for (const std::string& line : test::timeless_lines(r.err)) {
      if (line.find("cannot drive") != std::string::npos) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), c.warning.empty() ? 0u : 1u) << r.err;
    if (!c.warning.empty()) {
      EXPECT_EQ(warnings[0], r.slot + c.warning);
    }
  }
}

}  // namespace
