// --burst end to end: a device of the test's own that reads slowly receives
// what it receives without it, and every device of a fleet or a station gets
// its frames in whole writes (counted with strace).

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/e2e/held_line.h"

namespace {

using namespace e2e;

const std::string kThree = fixture("three_frames.hex");

std::vector<Frame> three_frames() {
  const std::string flash = flash_of_hex(kThree);
  return {Frame(flash, 0, 0x4000), Frame(flash, 1, 0x43D8), Frame(flash, 0x80000002, 0x47B0)};
}

std::vector<std::string> clean_record() {
  std::vector<std::string> lines = {"rescue"};
  const std::vector<Frame> frames = three_frames();
  for (size_t t = 0; t < frames.size(); ++t) lines.push_back(received_line(t, frames[t], true));
  return lines;
}

// The device reads each frame 7 bytes at a time and pauses between pieces.
TEST(FlasherBurst, SlowReaderReceivesTheSameBytes) {
  std::vector<uint8_t> want;
  for (const Frame& f : three_frames()) want.insert(want.end(), f.bytes.begin(), f.bytes.end());
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst);
    HeldLine line(HeldLine::Mode::kSlowReader);
    std::vector<std::string> argv = {FLASHER_BIN, "--input=" + kThree, "--device=" + line.path()};
    if (burst) argv.push_back("--burst");
    const Outcome o = run(argv);
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    EXPECT_EQ(line.acked(), 3);
    EXPECT_TRUE(line.received() == want) << line.received().size() << " bytes";
    EXPECT_TRUE(line.restored());
  }
}

// The flasher under strace, the writes of each process recorded in a file
// of its own in `dir` (one shared file would split calls that overlap).
std::vector<std::string> traced(const TempDir& dir, std::vector<std::string> argv) {
  std::vector<std::string> all = {"/usr/bin/strace", "-ff", "-qq",         "-e",
                                  "trace=write",     "-e",  "signal=none", "-o",
                                  dir.file("trace")};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// The write() calls in those records that moved a whole frame at once.
size_t whole_frame_writes(const TempDir& dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("trace.", 0) != 0) continue;
    std::istringstream in(read_text(entry.path().string()));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("write(", 0) == 0 && line.ends_with(", 1024) = 1024")) ++n;
    }
  }
  return n;
}

TEST(FlasherBurst, EveryDeviceOfAFleetGetsWholeFrames) {
  if (!test::strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst);
    Device a({});
    Device b({});
    ASSERT_FALSE(a.path().empty() || b.path().empty());
    TempDir dir;
    std::vector<std::string> argv = {FLASHER_BIN, "--input=" + kThree, "--device=" + a.path(),
                                     "--device=" + b.path()};
    if (burst) argv.push_back("--burst");
    const Outcome o = run(traced(dir, argv));
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    EXPECT_TRUE(exited_with(a.finish(), 0));
    EXPECT_TRUE(exited_with(b.finish(), 0));
    EXPECT_EQ(a.received(), clean_record());
    EXPECT_EQ(b.received(), clean_record());
    EXPECT_EQ(whole_frame_writes(dir), burst ? 6u : 0u);
  }
}

TEST(FlasherBurst, EveryBoardOfAStationGetsWholeFrames) {
  if (!test::strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  Device board({});
  ASSERT_FALSE(board.path().empty());
  TempDir dir;
  const std::string slot = dir.file("slot");
  std::filesystem::create_symlink(board.path(), slot);
  const Outcome o = run(traced(dir, {FLASHER_BIN, "--input=" + kThree, "--station",
                                     "--device=" + slot, "--count=1", "--burst"}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_TRUE(exited_with(board.finish(), 0));
  EXPECT_EQ(board.received(), clean_record());
  EXPECT_EQ(whole_frame_writes(dir), 3u);
}

}  // namespace
