// Station mode: board paths (symlinks to bootsim's ptys, in the test's own
// directory) that appear and go away while the flasher waits for them.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/e2e/held_line.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const std::string kThree = fixture("three_frames.hex");

std::vector<std::string> station_argv(const std::vector<std::string>& slots,
                                      const std::vector<std::string>& options) {
  std::vector<std::string> argv = {FLASHER_BIN, "--input=" + kThree, "--station"};
  for (const std::string& s : slots) argv.push_back("--device=" + s);
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

// Puts a board at a slot: the slot's path becomes a link to its pty, as
// udev's by-id links do; taking it away removes the link.
void plug(const std::string& slot, const std::string& tty) { fs::create_symlink(tty, slot); }
void unplug(const std::string& slot) { fs::remove(slot); }
// As udev does when an adapter comes back under another node: a new link
// made beside the old one and renamed over it.
void replace(const std::string& slot, const std::string& tty) {
  const std::string temporary = fs::path(slot).parent_path() / ".#slot-new";
  fs::create_symlink(tty, temporary);
  fs::rename(temporary, slot);
}

// The state letter and the voluntary context switches of a process.
std::pair<char, long> sleep_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = all.rfind(')');
  const char state = paren != std::string::npos && paren + 2 < all.size() ? all[paren + 2] : '?';
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long switches = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
  }
  return {state, switches};
}

// Waits until the process has settled (asleep, no wake-up for a while, so
// that the events of what the test just did are behind it); false if it has
// not within `limit`. `state` is its state then.
bool settled(pid_t pid, Clock::duration limit, std::pair<char, long>& state) {
  const auto until = Clock::now() + limit;
  state = sleep_state(pid);
  for (;;) {
    std::this_thread::sleep_for(200ms);
    const std::pair<char, long> now = sleep_state(pid);
    if (now == state && now.first == 'S') return true;
    state = now;
    if (Clock::now() >= until) return false;
  }
}

// Waits until the process has settled; then it must stay asleep without a
// single wake-up for longer still. A process that polls with a time-out
// never settles, or wakes in the second window.
void expect_sleeping_without_wakeups(pid_t pid) {
  std::pair<char, long> before;
  if (!settled(pid, kLimit, before)) {
    ADD_FAILURE() << "the waiting station never settled";
    return;
  }
  std::this_thread::sleep_for(500ms);
  const std::pair<char, long> after = sleep_state(pid);
  EXPECT_EQ(after.first, 'S');
  EXPECT_EQ(after.second, before.second) << "the waiting station woke up";
}

// The boards are the test's own ptys: they stay until the test has taken
// their links away, so a link never leads to another test's pty.
TEST(FlasherStation, FlashesEachBoardAsItComes) {
  TempDir dir;
  const std::string a = dir.file("slot-a");
  const std::string b = dir.file("slot-b");
  const std::string report = dir.file("boards.jsonl");
  // A board already at slot b when the station starts is taken at once.
  auto b1 = std::make_unique<HeldLine>(HeldLine::Mode::kFlash);
  plug(b, b1->path());
  Child station(station_argv({a, b}, {"--count", "3", "--report", report}));
  ASSERT_TRUE(station.wait_for_error(b + ": board 1: ")) << station.finish().err;
  EXPECT_EQ(b1->acked(), 3);
  unplug(b);
  b1.reset();

  // While nothing is at either slot, it sleeps; only the test's own
  // directory is watched now.
  expect_sleeping_without_wakeups(station.pid());

  auto a1 = std::make_unique<HeldLine>(HeldLine::Mode::kFlash);
  plug(a, a1->path());
  ASSERT_TRUE(station.wait_for_error(a + ": board 2: ")) << station.finish().err;
  EXPECT_EQ(a1->acked(), 3);
  unplug(a);
  a1.reset();

  // The next board at slot b damages the second ack.
  HeldLine b2(HeldLine::Mode::kBadAck);
  plug(b, b2.path());
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_EQ(station_lines(o.err),
            (std::vector<std::string>{
                b + ": board 1: done 3/3 frames, 0 resends, T; 1 board: 1 done, 0 failed",
                a + ": board 2: done 3/3 frames, 0 resends, T; 2 boards: 2 done, 0 failed",
                b + ": board 3: bad-ack 1/3 frames, 0 resends, T: (bad ack); 3 boards: 2 done, "
                    "1 failed",
                "3 boards: 2 done, 1 failed, T"}))
      << o.err;
  EXPECT_TRUE(b2.restored());
  // The children's own lines come through with the slot as prefix.
  EXPECT_NE(o.out.find(a + ": (waiting for \"Bldr |\")Bldr |(waiting for \"oops?|\")oops?|\n"),
            std::string::npos)
      << o.out;

  const std::vector<nlohmann::json> lines = json_lines(report);
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {b, "done"}, {a, "done"}, {b, "bad-ack"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["board"], i + 1);
    EXPECT_EQ(lines[i]["path"], want[i].first);
    EXPECT_EQ(lines[i]["result"], want[i].second);
    EXPECT_EQ(lines[i]["frames_total"], 3);
    EXPECT_EQ(lines[i]["input"]["path"], kThree);
    EXPECT_EQ(lines[i]["version"], "1.5 28001e4");
    EXPECT_EQ(lines[i]["finished"].get<std::string>().size(), 20u) << lines[i]["finished"];
  }
}

// A board that stays is flashed once: the slot waits for it to go.
TEST(FlasherStation, ABoardThatStaysIsFlashedOnce) {
  TempDir dir;
  const std::string slot = dir.file("slot");
  // A plain file stands for a board that is never taken away: opening it
  // as a tty fails (aborted), and the station must not try again.
  test::write_file(slot, std::string("not a tty"));
  Child station(station_argv({slot}, {}));
  ASSERT_TRUE(station.wait_for_error(slot + ": board 1: aborted"));
  expect_sleeping_without_wakeups(station.pid());
  station.signal(SIGTERM);
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_EQ(station_lines(o.err).back(), "1 board: 0 done, 1 failed, T");
}

// A board taken away while it is still being flashed, and the next one put
// in its place before that run has ended: the new board is a board of its
// own and is flashed, not taken for the old one that stays.
TEST(FlasherStation, ABoardSwappedMidRunIsFlashed) {
  TempDir dir;
  const std::string slot = dir.file("slot");
  auto first = std::make_unique<HeldLine>(HeldLine::Mode::kHold);
  plug(slot, first->path());
  Child station(station_argv({slot}, {"--count", "2"}));
  ASSERT_TRUE(wait_until([&] { return first->configured(); }));
  // Its link goes while the flasher still holds the line, and the station
  // has seen it go before the run ends.
  unplug(slot);
  expect_sleeping_without_wakeups(station.pid());
  HeldLine second(HeldLine::Mode::kFlash);
  plug(slot, second.path());
  first.reset();  // the first board's run ends with a hang-up
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_EQ(second.acked(), 3);
  const std::vector<std::string> lines = station_lines(o.err);
  ASSERT_EQ(lines.size(), 3u) << o.err;
  EXPECT_EQ(lines[0].rfind(slot + ": board 1: hung-up 0/3 frames", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1],
            slot + ": board 2: done 3/3 frames, 0 resends, T; 2 boards: 1 done, 1 failed");
  EXPECT_EQ(lines[2], "2 boards: 1 done, 1 failed, T");
}

// A slot's link renamed over by a link to another tty: the board the old
// link led to has gone and the new one is a board of its own, whether the
// old one was still being flashed or waited to be taken away.
TEST(FlasherStation, ALinkReplacedByOneToAnotherTtyIsANewBoard) {
  for (const bool while_flashing : {false, true}) {
    SCOPED_TRACE(while_flashing ? "while flashing" : "while idle");
    TempDir dir;
    const std::string slot = dir.file("slot");
    auto first =
        std::make_unique<HeldLine>(while_flashing ? HeldLine::Mode::kHold : HeldLine::Mode::kFlash);
    plug(slot, first->path());
    Child station(station_argv({slot}, {"--count", "2"}));
    if (while_flashing) {
      ASSERT_TRUE(wait_until([&] { return first->configured(); }));
    } else {
      ASSERT_TRUE(station.wait_for_error(slot + ": board 1: done"));
    }
    HeldLine second(HeldLine::Mode::kFlash);
    replace(slot, second.path());
    if (while_flashing) {
      // The station has seen the link change before the first board's run
      // ends (with a hang-up, as the adapter's old node goes). It watches
      // /dev/pts now, where other tests' ptys may keep waking it: a station
      // that does not settle soon is taken as having seen it all the same.
      std::pair<char, long> state;
      (void)settled(station.pid(), 2s, state);
      first.reset();
    }
    if (!station.wait_for_error(slot + ": board 2: ", 10s)) {
      ADD_FAILURE() << "the new board was not flashed\n" << station.finish(1s).err;
      continue;
    }
    const Outcome o = station.finish();
    EXPECT_TRUE(exited_with(o, while_flashing ? 3 : 0)) << o.err;
    EXPECT_EQ(second.acked(), 3);
    const std::vector<std::string> lines = station_lines(o.err);
    ASSERT_EQ(lines.size(), 3u) << o.err;
    EXPECT_EQ(lines[0].rfind(slot + (while_flashing ? ": board 1: hung-up 0/3 frames"
                                                    : ": board 1: done 3/3 frames"),
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind(slot + ": board 2: done 3/3 frames", 0), 0u) << lines[1];
  }
}

TEST(FlasherStation, SignalEndsTheStation) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    Child station(station_argv({dir.file("slot")}, {"--report", dir.file("r.jsonl")}));
    expect_sleeping_without_wakeups(station.pid());
    station.signal(sig);
    const Outcome o = station.finish();
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    EXPECT_EQ(station_lines(o.err), std::vector<std::string>{"0 boards: 0 done, 0 failed, T"});
    EXPECT_EQ(read_text(dir.file("r.jsonl")), "");
  }
}

// Once the last line is out, the status it tells is the station's: signals
// every millisecond from then on change nothing, also when the station's way
// out is made long (each change of a signal's handling returns 20 ms late,
// under strace as the flasher's own process).
TEST(FlasherStation, ASignalAfterTheLastLineChangesNothing) {
  std::vector<std::string> argv;
  if (test::strace_usable()) {
    argv =
        test::under_strace({"-o", "/dev/null", "-D", "-e", "inject=rt_sigaction:delay_exit=20000"});
  }
  TempDir dir;
  for (const std::string& word : station_argv({dir.file("slot")}, {})) argv.push_back(word);
  Child station(argv);
  expect_sleeping_without_wakeups(station.pid());
  station.signal(SIGTERM);
  ASSERT_TRUE(station.wait_for_error("0 boards: 0 done, 0 failed, "));
  for (int i = 0; i < 200 && sleep_state(station.pid()).first != 'Z'; ++i) {
    station.signal(SIGTERM);
    std::this_thread::sleep_for(1ms);
  }
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 0)) << o.code << " " << o.signal;
}

// A board's line that the report does not take (every write to it fails
// with ENOSPC, injected by strace) is not lost: it goes to a file under
// $TMPDIR that the message names, and the status says something failed.
TEST(FlasherStation, ALineTheReportDoesNotTakeIsKeptUnderTmpdir) {
  if (!test::strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir;
  TempDir tmp;
  const std::string slot = dir.file("slot");
  const std::string report = dir.file("boards.jsonl");
  HeldLine board(HeldLine::Mode::kFlash);
  plug(slot, board.path());
  std::vector<std::string> argv =
      test::under_strace({"-o", "/dev/null", "-D", "-P", report, "-e", "inject=write:error=ENOSPC",
                          "/usr/bin/env", "TMPDIR=" + tmp.path()});
  for (const std::string& word : station_argv({slot}, {"--count", "1", "--report", report})) {
    argv.push_back(word);
  }
  const Outcome o = run(argv);
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_EQ(board.acked(), 3);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(tmp.path())) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u) << o.err;
  EXPECT_NE(o.err.find("cannot write report '" + report +
                       "': No space left on device; written to '" + kept[0] + "' instead\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(read_text(report), "");
  const std::vector<nlohmann::json> lines = json_lines(kept[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["board"], 1);
  EXPECT_EQ(lines[0]["result"], "done");
}

// The slot's directory itself may come later (udev's by-id directory is
// made with the first adapter).
TEST(FlasherStation, SlotInADirectoryThatComesLater) {
  TempDir dir;
  const std::string slot = dir.file("serial/by-id/board");
  Child station(station_argv({slot}, {"--count", "1"}));
  expect_sleeping_without_wakeups(station.pid());
  HeldLine board(HeldLine::Mode::kFlash);
  fs::create_directories(dir.file("serial/by-id"));
  plug(slot, board.path());
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(station_lines(o.err),
            (std::vector<std::string>{
                slot + ": board 1: done 3/3 frames, 0 resends, T; 1 board: 1 done, 0 failed",
                "1 board: 1 done, 0 failed, T"}));
}

// --burst reaches each board's child: each frame leaves in one write().
TEST(FlasherStation, BurstAppliesToEveryBoard) {
  if (!test::strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir;
  const std::string slot = dir.file("slot");
  HeldLine board(HeldLine::Mode::kFlash);
  plug(slot, board.path());
  const Outcome o = run(traced_writes(dir, station_argv({slot}, {"--count", "1", "--burst"})));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(board.acked(), 3);
  EXPECT_EQ(whole_frame_writes(dir), 3u);
}

}  // namespace
