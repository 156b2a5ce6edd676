// The fleet's run in-process: the summary, the refusals of the device list,
// and whole runs with stand-in device runs whose behaviour the device path
// names.

#include "flasher/fleet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "flasher/tty_restore.h"
#include "tests/support/test_util.h"

namespace {

// A summary line is built from the record alone: device, result, acked of total frames, resends,
// seconds to one decimal, then the last diagnostic if there is one to tell.
TEST(Summary, LineOfADevice) {
  DeviceRecord done{"/dev/ttyUSB0", Result::kDone, 0, std::nullopt, 67, 67, 0, 6.04, ""};
  // The seconds are rounded, not cut: 0.55 shows as 0.6 here, while 6.04 above shows as 6.0.
  DeviceRecord bad{"/dev/ttyUSB1", Result::kBadAck, 1, std::nullopt, 3, 67, 2, 0.55, "(bad ack)"};
  // Ended by a signal, so the exit status is empty and the signal is set. With no diagnostic the
  // line ends after the time, without a trailing colon.
  DeviceRecord quiet{
      "/dev/ttyUSB2", Result::kInterrupted, std::nullopt, SIGTERM, 0, 67, 0, 1.0, ""};
  DeviceRecord done_with_noise = done;
  // A device that is done shows no diagnostic even when its run left one, so both done records
  // must give the same line.
  done_with_noise.last_diagnostic = "done!";
  EXPECT_EQ(summary_line(done), "/dev/ttyUSB0: done 67/67 frames, 0 resends, 6.0 s");
  EXPECT_EQ(summary_line(done_with_noise), "/dev/ttyUSB0: done 67/67 frames, 0 resends, 6.0 s");
  EXPECT_EQ(summary_line(bad), "/dev/ttyUSB1: bad-ack 3/67 frames, 2 resends, 0.6 s: (bad ack)");
  EXPECT_EQ(summary_line(quiet), "/dev/ttyUSB2: interrupted 0/67 frames, 0 resends, 1.0 s");
  // One resend, and a diagnostic that names the device: the summary names it
  // once.
  DeviceRecord lost{"/dev/ttyUSB3",
                    Result::kHungUp,
                    2,
                    std::nullopt,
                    5,
                    67,
                    1,
                    0.5,
                    "/dev/ttyUSB3: read failed: Input/output error"};
  // The leading "/dev/ttyUSB3: " of the diagnostic is dropped, because the summary line already
  // starts with it.
  EXPECT_EQ(summary_line(lost),
            "/dev/ttyUSB3: hung-up 5/67 frames, 1 resend, 0.5 s: read failed: Input/output error");
  // Another device's name is the diagnostic's own.
  lost.last_diagnostic = "/dev/ttyUSB30: read failed";
  // "/dev/ttyUSB3" is also the beginning of "/dev/ttyUSB30", so matching the bare name would cut
  // into the other device's name. The colon has to be part of what is compared.
  EXPECT_EQ(summary_line(lost),
            "/dev/ttyUSB3: hung-up 5/67 frames, 1 resend, 0.5 s: /dev/ttyUSB30: read failed");
}

// Each case fills a Settings and compares the whole refusal text; an empty text means the list is
// accepted. Paths that do not exist are accepted too, as long as no two of them lead to the same
// place.
TEST(DeviceList, RefusesWhatCannotWork) {
  test::TempDir dir;
  const std::string link = dir.file("null-link");
  const std::string file = dir.file("file");
  const std::string file_link = dir.file("file-link");
  std::filesystem::create_symlink("/dev/null", link);
  test::write_file(file, std::string("x"));
  std::filesystem::create_symlink(file, file_link);
  // Station slots that do not exist yet, named through a linked directory.
  const std::string real_dir = dir.file("by-id");
  const std::string dir_link = dir.file("by-id-link");
  std::filesystem::create_directory(real_dir);
  // No "board" is ever created in the directory, so the two spellings can be matched only by
  // resolving the part of the path that exists and comparing the rest as text.
  std::filesystem::create_directory_symlink(real_dir, dir_link);
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    bool listen;
    bool station;
    // 0 stands for no count given: it passes without station mode, where 3 is refused.
    int count;
    std::string error;
    // The defaults let the rows that are not about these two modes leave them out.
    bool burst = false;
    bool halfduplex = false;
  };
  const Case cases[] = {
      {"one device", {"/dev/null"}, true, false, 0, ""},
      {"different devices",
       {"/dev/null", "/dev/zero", "/nonexistent/a", "/nonexistent/b"},
       false,
       false,
       0,
       ""},
      {"the same path twice",
       {"/nonexistent/a", "/nonexistent/a"},
       false,
       false,
       0,
       "'/nonexistent/a' and '/nonexistent/a' are the same device"},
      {"a symlink to a device given",
       {"/dev/zero", "/dev/null", link},
       false,
       false,
       0,
       "'/dev/null' and '" + link + "' are the same device"},
      {"another spelling",
       {"/dev/null", "/dev/../dev/null"},
       false,
       false,
       0,
       "'/dev/null' and '/dev/../dev/null' are the same device"},
      {"a path yet to come, spelt twice",
       {"/nonexistent/a", "/nonexistent//./a"},
       false,
       true,
       0,
       "'/nonexistent/a' and '/nonexistent//./a' are the same device"},
      {"a path yet to come, through a linked directory",
       {real_dir + "/board", dir_link + "/board"},
       false,
       true,
       0,
       "'" + real_dir + "/board' and '" + dir_link + "/board' are the same device"},
      {"paths yet to come that differ",
       {real_dir + "/board", dir_link + "/other", "/nonexistent/board"},
       false,
       true,
       0,
       ""},
      {"one file by two names",
       {file, file_link},
       false,
       false,
       0,
       "'" + file + "' and '" + file_link + "' are the same device"},
      {"listen with several",
       {"/dev/null", "/dev/zero"},
       true,
       false,
       0,
       "--listen works with one device only"},
      {"listen in station mode",
       {"/dev/null"},
       true,
       true,
       0,
       "--listen does not work with --station"},
      {"count without station",
       {"/dev/null"},
       false,
       false,
       3,
       "--count works only with --station"},
      {"count in station mode", {"/dev/null", "/dev/zero"}, false, true, 3, ""},
      {"burst", {"/dev/null", "/dev/zero"}, false, true, 0, "", true, false},
      {"half duplex", {"/dev/null"}, false, false, 0, "", false, true},
      {"burst in half duplex",
       {"/dev/null"},
       false,
       false,
       0,
       "--burst does not work with --halfduplex",
       true,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Settings s;
    s.input = "fw.hex";
    // The first device has a field of its own and the others follow in more_devices, so a case
    // needs at least one device.
    s.device = k.devices[0];
    s.more_devices.assign(k.devices.begin() + 1, k.devices.end());
    s.listen = k.listen;
    s.station = k.station;
    s.count = k.count;
    s.burst = k.burst;
    s.halfduplex = k.halfduplex;
    EXPECT_EQ(device_usage_error(s), k.error);
  }
}

// A frame counts only for the bytes below image.high: the first holds a full 984, the second
// starts 100 bytes before the end and adds 100, which makes 1084.
TEST(CarriedBytes, DataUpToTheEndOfTheImage) {
  Image image;
  image.high = 0x4000 + 984 + 100;
  std::vector<FlashFrame> frames(2);
  frames[0].adr = 0x4000;
  frames[1].adr = 0x4000 + 984;
  EXPECT_EQ(carried_bytes(frames, image), 984u + 100u);
  frames.push_back({});
  // A frame that starts exactly at the end adds 0, so the sum stays at 1084.
  frames[2].adr = static_cast<uint32_t>(image.high);  // nothing of the image left
  EXPECT_EQ(carried_bytes(frames, image), 984u + 100u);
}

// A stand-in for the device run, chosen by the device's name.
int stand_in(const std::string& d, const std::vector<FlashFrame>& frames, LinkCounts* counts) {
  // One whole line and one left unfinished, so that the parent has to deal with both. The flush
  // matters because a child that dies by SIGKILL never writes out its stdio buffer.
  printf("(waiting for \"Bldr |\")loader\r\nBldr |");
  fflush(stdout);
  // Matched by prefix, so that one run can hold several successful devices under different names,
  // such as ok1 and ok2.
  if (d.rfind("ok", 0) == 0) {
    counts->acked = static_cast<uint32_t>(frames.size());
    return 0;
  }
  if (d == "bad") {
    // The counts reach the summary apart from the exit status: 1 acked of 3 frames shows as 1/3,
    // and status 1 as bad-ack.
    counts->acked = 1;
    counts->resends = 0;
    fprintf(stderr, "(bad ack)\n");
    return 1;
  }
  if (d == "gone") {
    // This diagnostic already names its device. The passed-on line is prefixed all the same and
    // reads "gone: gone: ...", while the summary names it once.
    fprintf(stderr, "gone: device hung up\n");
    return 2;
  }
  if (d == "stall") {
    // The exit status is 2 as for "gone"; this flag alone makes the result stalled instead of
    // hung-up.
    counts->stalled = 1;
    fprintf(stderr, "stall: write failed\n");
    return 2;
  }
  if (d == "abort") {
    fprintf(stderr, "'X' != 'e'\n");
    abort();
  }
  if (d == "kill") raise(SIGKILL);
  // The parent is the test process inside run_fleet, so the signal reaches the fleet as if sent
  // from outside. The child then waits below like the others.
  if (d == "stop-all") kill(getppid(), SIGTERM);
  pause();  // "wait" and "stop-all": until told to end
  return 0;
}

struct FleetOutcome {
  int status;
  std::string out;
  std::string err;
};

FleetOutcome run_stand_ins(const std::vector<std::string>& devices) {
  Settings opts;
  opts.input = "fw.hex";
  opts.device = devices[0];
  opts.more_devices.assign(devices.begin() + 1, devices.end());
  const std::vector<FlashFrame> frames(3);
  // Text still buffered here would otherwise come out in the capture, or be copied into a child
  // process and be written again by its flush.
  fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  FleetOutcome o;
  o.status = run_fleet(opts, frames, 3 * 984, stand_in);
  // The run holds the stop signals back from its summary to the exit; the
  // next run in this process wants them.
  const sigset_t stop = stop_signal_set();
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

using test::timeless_lines;

TEST(Fleet, EveryDeviceHasItsResult) {
  const FleetOutcome o = run_stand_ins({"ok", "bad", "gone", "stall", "abort", "kill"});
  EXPECT_EQ(o.status, kSomeFailed);
  // Each child's stdout in whole lines, prefixed, in its own order (the
  // children's lines interleave); the unfinished last line ends with a
  // newline.
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.back(), '\n');
  for (const std::string d : {"ok", "bad", "gone", "stall", "abort", "kill"}) {
    std::vector<std::string> mine;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      // The prefix is the name, a colon and a space, hence the 2. The search is pinned to position
      // 0, so a name further along in a line does not count.
      if (line.rfind(d + ": ", 0) == 0) mine.push_back(line.substr(d.size() + 2));
    }
    // getline takes off the newline but keeps the carriage return, so the first line still ends
    // with "\r".
    EXPECT_EQ(mine, (std::vector<std::string>{"(waiting for \"Bldr |\")loader\r", "Bldr |"}))
        << d << "\n"
        << o.out;
  }
  // Four diagnostics come first, since "ok" and "kill" write nothing to stderr. Then follow the
  // summaries in the order the devices were given, and the total.
  const std::vector<std::string> want = {
      "bad: (bad ack)",
      "gone: gone: device hung up",
      "stall: stall: write failed",
      "abort: 'X' != 'e'",
      "ok: done 3/3 frames, 0 resends, T",
      "bad: bad-ack 1/3 frames, 0 resends, T: (bad ack)",
      "gone: hung-up 0/3 frames, 0 resends, T: device hung up",
      "stall: stalled 0/3 frames, 0 resends, T: write failed",
      "abort: aborted 0/3 frames, 0 resends, T: 'X' != 'e'",
      "kill: killed 0/3 frames, 0 resends, T",
      "6 devices: 1 done, 5 failed, T",
  };
  std::vector<std::string> got = timeless_lines(o.err);
  // The diagnostics come in whatever order the children wrote them.
  std::sort(got.begin(), got.begin() + 4);
  std::vector<std::string> want_sorted = want;
  // Only the first four lines are sorted, on both sides alike. The summaries and the total stay
  // where they are, so their order is still checked.
  std::sort(want_sorted.begin(), want_sorted.begin() + 4);
  EXPECT_EQ(got, want_sorted) << o.err;
}

// Neither child writes to stderr, so it holds the summary alone and needs no sorting.
TEST(Fleet, AllDoneIsStatusZero) {
  const FleetOutcome o = run_stand_ins({"ok1", "ok2"});
  EXPECT_EQ(o.status, 0);
  const std::vector<std::string> want = {
      "ok1: done 3/3 frames, 0 resends, T",
      "ok2: done 3/3 frames, 0 resends, T",
      "2 devices: 2 done, 0 failed, T",
  };
  EXPECT_EQ(timeless_lines(o.err), want) << o.err;
}

// One child signals the fleet while the other just waits; both must end as interrupted.
// Interrupted devices count as failed, so the status is kSomeFailed.
TEST(Fleet, ASignalEndsEveryChild) {
  const FleetOutcome o = run_stand_ins({"wait", "stop-all"});
  EXPECT_EQ(o.status, kSomeFailed);
  const std::vector<std::string> want = {
      "wait: interrupted 0/3 frames, 0 resends, T",
      "stop-all: interrupted 0/3 frames, 0 resends, T",
      "2 devices: 0 done, 2 failed, T",
  };
  EXPECT_EQ(timeless_lines(o.err), want) << o.err;
}

}  // namespace
