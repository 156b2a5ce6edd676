// Fixture slots: each device is a pty that the test holds open for the whole
// run, the adapter of a fixture, on which boards come one after the other,
// each announced by its boot loader's prompt.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/e2e/held_line.h"

namespace {

using namespace e2e;

const std::string kThree = fixture("three_frames.hex");

// A fixture's adapter: a pty held by the test, starting cooked at 9600 baud,
// on which a thread plays the boards in turn once the flasher has made the
// line raw: a line of chatter, the first prompt, the conversation, a line
// after it. With `hang_up`, the adapter goes away after the last board;
// with `go`, the first board waits until it is set; each board's prompt
// comes `before_prompt` after its first line.
class FixtureLine : public HeldPty {
 public:
  enum class Board {
    kFlash,        // every frame acknowledged
    kBadAck,       // the second frame's ack is damaged
    kWrongAnswer,  // "esXue" for the rescue request
    kSilent,       // the first prompt, then nothing
    kStalled,      // the first prompt, then nothing until release()
  };

  explicit FixtureLine(std::vector<Board> boards, bool hang_up = false,
                       const std::atomic<bool>* go = nullptr, Clock::duration before_prompt = {})
      : boards_(std::move(boards)), hang_up_(hang_up), go_(go), before_prompt_(before_prompt) {
    if (slave_ >= 0) peer_ = std::thread([this] { serve(); });
  }
  ~FixtureLine() {
    stop_ = true;
    if (peer_.joinable()) peer_.join();
  }

  int acked() const { return acked_; }
  // The line is raw at 115200 baud, as the flasher made it.
  bool raw() const {
    termios now{};
    return tcgetattr(slave_, &now) == 0 && cfgetispeed(&now) == B115200 &&
           (now.c_lflag & (ICANON | ECHO)) == 0;
  }
  void release() { released_ = true; }
  // When the prompt of board `i` (from 0) was written, or nothing yet.
  std::optional<Clock::time_point> prompted(size_t i) const {
    const std::lock_guard<std::mutex> lock(prompts_mutex_);
    if (i >= prompts_.size()) return std::nullopt;
    return prompts_[i];
  }

 private:
  // One board's conversation after its first prompt; false when the test ends.
  bool play(Board board) {
    if (board == Board::kSilent) return false;
    if (board == Board::kStalled) {
      while (!released_) {
        if (stop_) return false;
        std::this_thread::sleep_for(1ms);
      }
      return true;
    }
    say("oops?|");
    uint8_t r = 0;
    if (!read_n(&r, 1)) return false;
    if (board == Board::kWrongAnswer) {
      say("esXue");
      return true;
    }
    say("escue");
    for (int n = 0;; ++n) {
      uint8_t frame[kFrameSize];
      if (!read_n(frame, sizeof frame)) return false;
      const bool damage = board == Board::kBadAck && n == 1;
      ack(frame, damage);
      if (damage) return true;  // the flasher sends no more
      ++acked_;
      if (frame[35] & 0x80) return true;  // the last frame
    }
  }

  void serve() {
    if (!wait_configured()) return;
    while (go_ != nullptr && !*go_) {
      if (stop_) return;
      std::this_thread::sleep_for(1ms);
    }
    say("idle\n");
    for (size_t i = 0; i < boards_.size(); ++i) {
      say("board " + std::to_string(i + 1) + " powers up\n");
      std::this_thread::sleep_for(before_prompt_);
      {
        const std::lock_guard<std::mutex> lock(prompts_mutex_);
        prompts_.push_back(Clock::now());
      }
      say("Bldr |");
      if (!play(boards_[i])) return;
      say("board " + std::to_string(i + 1) + " out\n");
    }
    // Unplugged once the flasher has read all: a hang-up drops what the
    // line still holds.
    for (int pending = 1; hang_up_ && pending > 0 && !stop_;) {
      if (ioctl(slave_, FIONREAD, &pending) != 0) break;
      std::this_thread::sleep_for(10ms);
    }
    if (hang_up_) {
      close(master_);
      master_ = -1;
    }
  }

  std::vector<Board> boards_;
  bool hang_up_;
  const std::atomic<bool>* go_;
  Clock::duration before_prompt_;
  mutable std::mutex prompts_mutex_;
  std::vector<Clock::time_point> prompts_;
  std::atomic<int> acked_{0};
  std::atomic<bool> released_{false};
  std::thread peer_;
};

using Board = FixtureLine::Board;

std::vector<std::string> fixture_argv(const std::vector<std::string>& slots,
                                      const std::vector<std::string>& options) {
  std::vector<std::string> argv = {FLASHER_BIN, "--input=" + kThree, "--station", "--fixture"};
  for (const std::string& s : slots) argv.push_back("--device=" + s);
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

// One adapter, board after board: a failed board (bad ack, refused rescue)
// does not end the slot, --count does, and the tty gets its settings back.
TEST(FlasherFixture, OneSlotTakesBoardAfterBoard) {
  TempDir dir;
  const std::string report = dir.file("boards.jsonl");
  FixtureLine line({Board::kFlash, Board::kBadAck, Board::kWrongAnswer, Board::kFlash});
  const std::string p = line.path();
  const Outcome o = run(fixture_argv({p}, {"--count", "4", "--report", report}));
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_EQ(station_lines(o.err),
            (std::vector<std::string>{
                p + ": board 1: done 3/3 frames, 0 resends, T; 1 board: 1 done, 0 failed",
                p + ": board 2: bad-ack 1/3 frames, 0 resends, T: (bad ack); 2 boards: 1 done, "
                    "1 failed",
                p + ": board 3: aborted 0/3 frames, 0 resends, T: 'X' != 'c'; 3 boards: 1 done, "
                    "2 failed",
                p + ": board 4: done 3/3 frames, 0 resends, T; 4 boards: 2 done, 2 failed",
                "4 boards: 2 done, 2 failed, T"}))
      << o.err;
  EXPECT_EQ(line.acked(), 3 + 1 + 3);
  EXPECT_TRUE(line.restored());
  // What the line says between boards comes through with the slot as
  // prefix, and the prompt is not waited for twice.
  for (const std::string& want :
       {p + ": (waiting for \"Bldr |\")idle\n" + p + ": board 1 powers up\n" + p + ": Bldr |\n" +
            p + ": (waiting for \"oops?|\")oops?|\n",
        p + ": (waiting for \"Bldr |\")board 1 out\n" + p + ": board 2 powers up\n",
        p + ": (waiting for \"Bldr |\")ueboard 3 out\n"}) {
    EXPECT_NE(o.out.find(want), std::string::npos) << want << "\n" << o.out;
  }
  const std::vector<nlohmann::json> lines = json_lines(report);
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> results = {"done", "bad-ack", "aborted", "done"};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["board"], i + 1);
    EXPECT_EQ(lines[i]["path"], p);
    EXPECT_EQ(lines[i]["result"], results[i]);
  }
}

TEST(FlasherFixture, TwoSlotsAtOnce) {
  FixtureLine a({Board::kFlash, Board::kFlash});
  FixtureLine b({Board::kFlash, Board::kFlash});
  const Outcome o = run(fixture_argv({a.path(), b.path()}, {"--count=4"}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(a.acked(), 6);
  EXPECT_EQ(b.acked(), 6);
  const std::vector<std::string> lines = station_lines(o.err);
  ASSERT_EQ(lines.size(), 5u) << o.err;
  // Finished in any order, numbered as they came.
  std::vector<std::string> slots;
  std::vector<size_t> numbers;
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = lines[i].find(": board ");
    ASSERT_NE(at, std::string::npos) << lines[i];
    slots.push_back(lines[i].substr(0, at));
    numbers.push_back(std::stoul(lines[i].substr(at + 8)));
    EXPECT_NE(lines[i].find(": done 3/3 frames, 0 resends, T; "), std::string::npos) << lines[i];
  }
  std::sort(slots.begin(), slots.end());
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::string> want = {a.path(), a.path(), b.path(), b.path()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(slots, want) << o.err;
  EXPECT_EQ(numbers, (std::vector<size_t>{1, 2, 3, 4})) << o.err;
  EXPECT_EQ(lines[4], "4 boards: 4 done, 0 failed, T");
  EXPECT_TRUE(a.restored());
  EXPECT_TRUE(b.restored());
}

// An adapter unplugged (its pty's master closed) ends its slot with a
// message; the other slot goes on, and once no slot is left the run ends.
TEST(FlasherFixture, AnAdapterThatGoesEndsItsSlot) {
  std::atomic<bool> go{false};
  FixtureLine a({Board::kFlash}, true);
  FixtureLine b({Board::kFlash, Board::kFlash}, true, &go);
  Child station(fixture_argv({a.path(), b.path()}, {}));
  const std::string gone = a.path() + ": the tty has gone (";
  ASSERT_TRUE(station.wait_for_error(gone)) << station.finish().err;
  go = true;
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_EQ(b.acked(), 6);
  const std::vector<std::string> lines = station_lines(o.err);
  ASSERT_EQ(lines.size(), 6u) << o.err;
  EXPECT_EQ(lines[0],
            a.path() + ": board 1: done 3/3 frames, 0 resends, T; 1 board: 1 done, 0 failed");
  EXPECT_EQ(lines[1].rfind(gone, 0), 0u) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("): no more boards at this slot")) << lines[1];
  EXPECT_EQ(lines[2].rfind(b.path() + ": board 2: done", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind(b.path() + ": board 3: done", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind(b.path() + ": the tty has gone (", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "3 boards: 3 done, 0 failed, T");
}

// A slot whose tty does not open at the start is ended there; the other
// slot goes on.
TEST(FlasherFixture, ASlotThatDoesNotOpenIsEnded) {
  FixtureLine line({Board::kFlash});
  const Outcome o = run(fixture_argv({"/nonexistent/ttyFixture", line.path()}, {"--count=1"}));
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_EQ(
      o.err.rfind("cannot open device '/nonexistent/ttyFixture': No such file or directory\n", 0),
      0u)
      << o.err;
  EXPECT_EQ(station_lines(o.err),
            (std::vector<std::string>{
                line.path() + ": board 1: done 3/3 frames, 0 resends, T; 1 board: 1 done, 0 failed",
                "1 board: 1 done, 0 failed, T"}))
      << o.err;
  EXPECT_TRUE(line.restored());
}

// A signal while the slot waits for a board ends the run with no board; one
// during a board's conversation ends that board as interrupted. Either way
// the tty gets its settings back.
TEST(FlasherFixture, SignalEndsTheStation) {
  struct Case {
    int sig;
    std::vector<Board> boards;
    std::string seen;  // on stdout before the signal
    int status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {SIGINT, {}, "idle", 0, {"0 boards: 0 done, 0 failed, T"}},
      {SIGHUP, {}, "idle", 0, {"0 boards: 0 done, 0 failed, T"}},
      {SIGTERM,
       {Board::kSilent},
       ": Bldr |\n",
       3,
       {": board 1: interrupted 0/3 frames", "1 board: 0 done, 1 failed, T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    FixtureLine line(c.boards);
    Child station(fixture_argv({line.path()}, {}));
    ASSERT_TRUE(station.wait_for_output(c.seen)) << station.finish().out;
    station.signal(c.sig);
    const Outcome o = station.finish();
    EXPECT_TRUE(exited_with(o, c.status)) << o.err;
    const std::vector<std::string> lines = station_lines(o.err);
    ASSERT_EQ(lines.size(), c.lines.size()) << o.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string want = c.lines[i][0] == ':' ? line.path() + c.lines[i] : c.lines[i];
      EXPECT_EQ(lines[i].rfind(want, 0), 0u) << lines[i];
    }
    EXPECT_TRUE(line.restored());
  }
}

// A board's child ended by a signal of its own leaves the line as the
// station holds it, raw, for the next board: only the station puts the
// settings back, at the end.
TEST(FlasherFixture, ABoardEndedByASignalLeavesTheLineRaw) {
  FixtureLine line({Board::kStalled, Board::kFlash});
  Child station(fixture_argv({line.path()}, {"--count=2"}));
  ASSERT_TRUE(station.wait_for_output(": Bldr |\n")) << station.finish().out;
  // The station shows the prompt, then starts the board's child.
  const std::string children = "/proc/" + std::to_string(station.pid()) + "/task/" +
                               std::to_string(station.pid()) + "/children";
  pid_t child = 0;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(children);
    return static_cast<bool>(in >> child);
  })) << "no child for the board";
  kill(child, SIGTERM);
  ASSERT_TRUE(station.wait_for_error(line.path() + ": board 1: ")) << station.finish().err;
  EXPECT_TRUE(line.raw());
  line.release();
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  const std::vector<std::string> lines = station_lines(o.err);
  ASSERT_EQ(lines.size(), 3u) << o.err;
  EXPECT_EQ(lines[1],
            line.path() + ": board 2: done 3/3 frames, 0 resends, T; 2 boards: 1 done, 1 failed");
  EXPECT_EQ(line.acked(), 3);
  EXPECT_TRUE(line.restored());
}

// A board that shows its prompt and then never answers ends as timed out S
// seconds after its prompt: each prompt here comes well after the slot began
// to watch for it, and the boards that answer are not touched. The line
// stays raw for the next board on the same tty, which is flashed.
TEST(FlasherFixture, TimeoutGivesUpOnADeadBoardAndTheSlotGoesOn) {
  TempDir dir;
  const std::string report = dir.file("boards.jsonl");
  FixtureLine line({Board::kFlash, Board::kStalled, Board::kFlash}, false, nullptr, 1500ms);
  const std::string p = line.path();
  Child station(fixture_argv({p}, {"--count=3", "--timeout=1", "--report", report}));
  ASSERT_TRUE(station.wait_for_error(p + ": board 2: timed-out")) << station.finish().err;
  const Clock::time_point given_up = Clock::now();
  ASSERT_TRUE(line.prompted(1));
  EXPECT_GE(given_up - *line.prompted(1), 1s);
  EXPECT_TRUE(line.raw());
  line.release();  // the dead board taken off, the next one laid on
  const Outcome o = station.finish();
  ASSERT_FALSE(o.timed_out) << o.err;
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_EQ(station_lines(o.err),
            (std::vector<std::string>{
                p + ": board 1: done 3/3 frames, 0 resends, T; 1 board: 1 done, 0 failed",
                p + ": board 2: timed-out 0/3 frames, 0 resends, T: no answer within 1 s; 2 "
                    "boards: 1 done, 1 failed",
                p + ": board 3: done 3/3 frames, 0 resends, T; 3 boards: 2 done, 1 failed",
                "3 boards: 2 done, 1 failed, T"}))
      << o.err;
  EXPECT_EQ(line.acked(), 6);
  EXPECT_TRUE(line.restored());
  // The prompt after the dead board is the next board's, watched for again.
  const std::string next = p + ": (waiting for \"Bldr |\")board 2 out\n" + p +
                           ": board 3 powers up\n" + p + ": Bldr |\n";
  EXPECT_NE(o.out.find(next), std::string::npos) << o.out;

  const std::vector<nlohmann::json> lines = json_lines(report);
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> results = {"done", "timed-out", "done"};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["board"], i + 1);
    EXPECT_EQ(lines[i]["path"], p);
    EXPECT_EQ(lines[i]["result"], results[i]);
  }
  const nlohmann::json& dead = lines[1];
  EXPECT_EQ(dead["frames_acked"], 0);
  EXPECT_EQ(dead["signal"], SIGTERM);  // went at the first asking
  EXPECT_EQ(dead["last_diagnostic"], "no answer within 1 s");
  EXPECT_GE(dead["seconds"].get<double>(), 1.0);
}

// Without --timeout the same dead board holds its slot: no board line long
// past the time-out above, until a signal ends it as interrupted.
TEST(FlasherFixture, WithoutTimeoutADeadBoardHoldsItsSlot) {
  FixtureLine line({Board::kFlash, Board::kStalled});
  const std::string p = line.path();
  Child station(fixture_argv({p}, {"--count=2"}));
  ASSERT_TRUE(station.wait_for_output(p + ": board 2 powers up\n" + p + ": Bldr |\n"))
      << station.finish().out;
  EXPECT_FALSE(station.wait_for_error(p + ": board 2: ", 2500ms));
  station.signal(SIGTERM);
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  const std::vector<std::string> lines = station_lines(o.err);
  ASSERT_EQ(lines.size(), 3u) << o.err;
  EXPECT_EQ(lines[1].rfind(p + ": board 2: interrupted 0/3 frames", 0), 0u) << lines[1];
  EXPECT_TRUE(line.restored());
}

}  // namespace
