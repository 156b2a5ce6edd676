// --timeout: a board that shows its prompt and then never answers is given
// up on, in a fleet, in station mode and in a single-device run; --reset on
// a pty, which refuses modem-control calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/e2e/held_line.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const std::string kThree = fixture("three_frames.hex");

// How many times `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : test::timeless_lines(text)) {
    if (l == line) return true;
  }
  return false;
}

// A silent board beside a good one: the silent one times out, its tty put
// back; the good one is flashed as ever; the run does not hang.
TEST(FlasherTimeout, FleetGivesUpOnASilentDevice) {
  HeldLine silent(HeldLine::Mode::kHold);
  HeldLine good(HeldLine::Mode::kFlash);
  TempDir dir;
  const std::string report = dir.file("report.json");
  const Outcome o = run({FLASHER_BIN, "--input=" + kThree, "--device=" + silent.path(),
                         "--device=" + good.path(), "--timeout=2", "--report", report});
  ASSERT_FALSE(o.timed_out) << o.err;
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_TRUE(
      has_line(o.err, silent.path() + ": timed-out 0/3 frames, 0 resends, T: no answer within 2 s"))
      << o.err;
  EXPECT_TRUE(has_line(o.err, good.path() + ": done 3/3 frames, 0 resends, T")) << o.err;
  EXPECT_TRUE(has_line(o.err, "2 devices: 1 done, 1 failed, T")) << o.err;
  EXPECT_EQ(good.acked(), 3);
  EXPECT_TRUE(silent.restored());

  std::ifstream in(report);
  const nlohmann::json r = nlohmann::json::parse(in);
  ASSERT_EQ(r["devices"].size(), 2u);
  const nlohmann::json& d = r["devices"][0];
  EXPECT_EQ(d["path"], silent.path());
  EXPECT_EQ(d["result"], "timed-out");
  EXPECT_EQ(d["signal"], SIGTERM);  // went at the first asking
  EXPECT_EQ(d["last_diagnostic"], "no answer within 2 s");
  EXPECT_EQ(r["devices"][1]["result"], "done");
}

// In station mode the slot takes the next board after one that timed out.
TEST(FlasherTimeout, StationTakesTheNextBoard) {
  TempDir dir;
  const std::string slot = dir.file("slot");
  const std::string report = dir.file("boards.jsonl");
  auto silent = std::make_unique<HeldLine>(HeldLine::Mode::kHold);
  fs::create_symlink(silent->path(), slot);
  Child station({FLASHER_BIN, "--input=" + kThree, "--station", "--device=" + slot, "--count=2",
                 "--timeout=1", "--report", report});
  ASSERT_TRUE(station.wait_for_error(slot + ": board 1: timed-out")) << station.finish().err;
  EXPECT_TRUE(silent->restored());
  fs::remove(slot);
  silent.reset();

  HeldLine good(HeldLine::Mode::kFlash);
  fs::create_symlink(good.path(), slot);
  const Outcome o = station.finish();
  ASSERT_FALSE(o.timed_out) << o.err;
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_TRUE(has_line(o.err, slot + ": board 1: timed-out 0/3 frames, 0 resends, T: no answer "
                                     "within 1 s; 1 board: 0 done, 1 failed"))
      << o.err;
  EXPECT_TRUE(has_line(
      o.err, slot + ": board 2: done 3/3 frames, 0 resends, T; 2 boards: 1 done, 1 failed"))
      << o.err;
  EXPECT_EQ(good.acked(), 3);

  std::ifstream in(report);
  std::vector<std::string> results;
  for (std::string line; std::getline(in, line);) {
    results.push_back(nlohmann::json::parse(line)["result"]);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"timed-out", "done"}));
}

// One device without a report: one line naming it and the time-out, status
// 2 as for a lost line, the tty put back.
TEST(FlasherTimeout, SingleDeviceEndsWithStatusTwo) {
  HeldLine silent(HeldLine::Mode::kHold);
  const Outcome o = run({FLASHER_BIN, "--input=" + kThree, "--device=" + silent.path(), "--ti=1"});
  ASSERT_FALSE(o.timed_out) << o.err;
  EXPECT_TRUE(exited_with(o, 2)) << o.err;
  EXPECT_EQ(o.err, silent.path() + ": no answer within 1 s\n");
  EXPECT_EQ(o.out, "(waiting for \"Bldr |\")Bldr |(waiting for \"oops?|\")");
  EXPECT_TRUE(silent.restored());
}

// A device that answers in time is not touched by the time-out, and with
// --listen its output goes on past it.
TEST(FlasherTimeout, ADeviceThatAnswersInTimeIsFlashed) {
  const Flashed f = flash_into_bootsim(kThree, {"--timeout=30"});
  EXPECT_TRUE(exited_with(f.flasher, 0)) << f.flasher.err;
  EXPECT_EQ(f.flash, flash_of_hex(kThree));
}

// Once every frame is in, the time-out is over: --listen goes on showing
// the device's output past it, in a fleet run as in a single one.
TEST(FlasherTimeout, ListeningAfterTheFlashingIsNotTimedOut) {
  HeldLine board(HeldLine::Mode::kFlash);
  TempDir dir;
  const std::string report = dir.file("report.json");
  Child flasher({FLASHER_BIN, "--input=" + kThree, "--device=" + board.path(), "--listen",
                 "--timeout=1", "--report", report});
  ASSERT_TRUE(wait_until([&] { return board.acked() == 3; }));
  // Well past the time-out, no summary: the child still listens.
  EXPECT_FALSE(flasher.wait_for_error("1 device: ", 2500ms));
  flasher.signal(SIGTERM);
  const Outcome o = flasher.finish();
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_TRUE(has_line(o.err, board.path() + ": interrupted 3/3 frames, 0 resends, T")) << o.err;
}

// A pty refuses the modem-control calls: one warning, then the run goes on.
TEST(FlasherReset, APtyGetsOneWarningAndIsFlashed) {
  for (const char* line : {"dtr", "rts"}) {
    SCOPED_TRACE(line);
    const Flashed f = flash_into_bootsim(kThree, {std::string("--reset=") + line});
    EXPECT_TRUE(exited_with(f.flasher, 0)) << f.flasher.err;
    EXPECT_EQ(f.flash, flash_of_hex(kThree));
    const std::string name = std::string(line) == "dtr" ? "DTR" : "RTS";
    EXPECT_EQ(occurrences(f.flasher.err, "cannot drive " + name + ": "), 1u) << f.flasher.err;
    EXPECT_EQ(occurrences(f.flasher.err, "going on without a reset\n"), 1u) << f.flasher.err;
  }
  const Flashed none = flash_into_bootsim(kThree, {"--reset=none"});
  EXPECT_TRUE(exited_with(none.flasher, 0)) << none.flasher.err;
  EXPECT_EQ(none.flasher.err.find("reset"), std::string::npos) << none.flasher.err;
}

}  // namespace
