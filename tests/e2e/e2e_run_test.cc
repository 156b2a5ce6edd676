// The built flasher against bootsim on a real pty: what the user sees on
// stdout and stderr, the exit status, and what the device received and wrote
// into its flash.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/e2e/held_line.h"

namespace {

using namespace e2e;

// Everything the flasher shows of a plain conversation with bootsim.
const std::string kPrompts =
    "(waiting for \"Bldr |\")bootsim boot loader\r\nBldr |(waiting for \"oops?|\")oops?|";

// The verbose lines of loading and cutting three_frames.hex: 2500 bytes at
// flash address 0x44000.
const std::string kThreeFramesVerbose =
    "low 00044000, high 000449c3\nbase 00044000, size 00001000\n..startAdr 00000000\n"
    "..maxAdr 0x00005000\n..dropped to 0x000049c4\n..skipping from 0x00000000 to 0x00004000\n"
    "3 frames\n";

struct Fixture {
  std::string hex;
  std::vector<Frame> frames;
};

// The frames each fixture must give, worked out by hand from its layout.
Fixture three_frames() {
  const std::string path = fixture("three_frames.hex");
  const std::string flash = flash_of_hex(path);
  return {path,
          {Frame(flash, 0, 0x4000), Frame(flash, 1, 0x43D8), Frame(flash, 0x80000002, 0x47B0)}};
}

Fixture two_regions() {
  const std::string path = fixture("two_regions.hex");
  const std::string flash = flash_of_hex(path);
  // The second frame would start at word 0x10F6, not a multiple of 32, so it
  // jumps to the 2 KiB block of the next data.
  return {path, {Frame(flash, 0, 0x4000), Frame(flash, 0x80000001, 0xC000)}};
}

struct FlashRun {
  std::string tty;
  Outcome flasher;
  Outcome device;
  std::vector<std::string> received;
  std::string flash;
};

std::vector<std::string> flasher_argv(const std::string& hex, const std::string& tty,
                                      const std::vector<std::string>& options) {
  std::vector<std::string> argv = {FLASHER_BIN, "--input=" + hex, "--device=" + tty};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

FlashRun flash(const std::vector<std::string>& device_options, const std::string& hex,
               const std::vector<std::string>& flasher_options) {
  Device device(device_options);
  FlashRun r;
  if (device.path().empty()) {
    ADD_FAILURE() << "bootsim did not come up";
    return r;
  }
  r.tty = device.path();
  r.flasher = run(flasher_argv(hex, r.tty, flasher_options));
  r.device = device.finish();
  r.received = device.received();
  r.flash = device.flash();
  return r;
}

// The record of a device that took every frame the first time.
std::vector<std::string> clean_record(const std::string& rescue, const std::vector<Frame>& frames) {
  std::vector<std::string> lines = {rescue};
  for (size_t t = 0; t < frames.size(); ++t) lines.push_back(received_line(t, frames[t], true));
  return lines;
}

TEST(FlasherRun, FlashesTheImage) {
  struct Case {
    const char* name;
    Fixture fixture;
    std::vector<std::string> device;
    std::vector<std::string> flasher;
    std::string out;
    std::string err;
    std::string rescue;  // the device's record of the request
  };
  const Case cases[] = {
      {"plain", three_frames(), {}, {}, kPrompts, "", "rescue"},
      {"half duplex", three_frames(), {"--halfduplex"}, {"--halfduplex"}, kPrompts, "", "rescue"},
      {"full duplex undoes half duplex",
       three_frames(),
       {},
       {"-h", "--fullduplex"},
       kPrompts,
       "",
       "rescue"},
      {"early", three_frames(), {"--wait-early"}, {"--early"}, kPrompts, "", "rescue early"},
      // The echo of the early request shows while waiting for the second
      // prompt; the device repeats it, so the echo check after it passes.
      {"early half duplex",
       three_frames(),
       {"--wait-early", "--halfduplex", "--repeat-echo"},
       {"-e", "-h"},
       "(waiting for \"Bldr |\")bootsim boot loader\r\nBldr |(waiting for \"oops?|\")roops?|",
       "",
       "rescue early"},
      {"verbose",
       three_frames(),
       {},
       {"-v"},
       kPrompts + "0.1.2.",
       kThreeFramesVerbose + "done!\n",
       "rescue"},
      {"stray bytes before the prompt",
       three_frames(),
       {"--preamble", "ab"},
       {},
       "(waiting for \"Bldr |\")bootsim boot loader\r\nabBldr |(waiting for \"oops?|\")oops?|",
       "",
       "rescue"},
      // The second B breaks the first match and does not start one itself,
      // so only the later prompt counts: the early request follows it.
      {"a B that breaks a match is not compared again",
       three_frames(),
       {"--wait-early", "--banner", "", "--preamble", "xBBldr |"},
       {"--early"},
       "(waiting for \"Bldr |\")xBBldr |Bldr |(waiting for \"oops?|\")oops?|",
       "",
       "rescue early"},
      {"a gap in the image", two_regions(), {}, {}, kPrompts, "", "rescue"},
      {"device without an open watch", three_frames(), {"--no-watch"}, {}, kPrompts, "", "rescue"},
      {"paced line",
       two_regions(),
       {"--baud", "115200", "--halfduplex"},
       {"--halfduplex"},
       kPrompts,
       "",
       "rescue"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const FlashRun r = flash(k.device, k.fixture.hex, k.flasher);
    EXPECT_TRUE(exited_with(r.flasher, 0)) << r.flasher.err;
    EXPECT_EQ(r.flasher.out, k.out);
    EXPECT_EQ(r.flasher.err, k.err);
    EXPECT_TRUE(exited_with(r.device, 0)) << r.device.err;
    EXPECT_EQ(r.received, clean_record(k.rescue, k.fixture.frames));
    EXPECT_TRUE(r.flash == flash_of_hex(k.fixture.hex));
  }
}

TEST(FlasherRun, ExtraVerboseTracesEveryTransmission) {
  const Fixture f = three_frames();
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half);
    const std::vector<std::string> both =
        half ? std::vector<std::string>{"--halfduplex"} : std::vector<std::string>{};
    std::vector<std::string> options = both;
    options.push_back("-X");
    const FlashRun r = flash(both, f.hex, options);
    std::string want = kPrompts;
    for (const Frame& frame : f.frames) {
      const Digest ack = frame.ack();
      char head[40];
      snprintf(head, sizeof head, "%u.[adr:%08x, data:", frame.seq & 0xFFFFFF, frame.adr);
      want += head + hex(frame.bytes.data(), kFrameSize, true) +
              ", ack:" + hex(ack.data(), ack.size(), false) + "] {" +
              hex(ack.data(), ack.size(), true) + "}\n";
    }
    EXPECT_EQ(r.flasher.out, want);
    EXPECT_EQ(r.flasher.err, kThreeFramesVerbose + "done!\n");
    EXPECT_TRUE(exited_with(r.flasher, 0));
  }
}

// --burst changes how a frame is written, never what goes out: the device's
// record and flash, the flasher's output and status are those of the same run
// without it, also into a paced line that takes 16 bytes at a time.
TEST(FlasherRun, BurstSendsWhatAPlainRunSends) {
  struct Case {
    const char* name;
    Fixture fixture;
    std::vector<std::string> device;
    std::vector<std::string> flasher;
  };
  const Case cases[] = {
      {"plain", three_frames(), {}, {}},
      {"a gap in the image", two_regions(), {}, {}},
      {"paced line", two_regions(), {"--baud", "115200"}, {"-v"}},
      {"early", three_frames(), {"--wait-early"}, {"--early"}},
      {"resent after a bad ack", three_frames(), {"--bad-ack", "1"}, {"--retry", "-v"}},
      {"a bad ack ends the run", three_frames(), {"--bad-ack", "1"}, {}},
      {"traces", three_frames(), {}, {"-X"}},
      {"damaged on purpose", three_frames(), {}, {"--corrupt", "--retry"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> with_burst = k.flasher;
    with_burst.push_back("--burst");
    const FlashRun plain = flash(k.device, k.fixture.hex, k.flasher);
    const FlashRun burst = flash(k.device, k.fixture.hex, with_burst);
    ASSERT_TRUE(plain.flasher.exited);
    EXPECT_TRUE(exited_with(burst.flasher, plain.flasher.code)) << burst.flasher.err;
    EXPECT_EQ(burst.flasher.out, plain.flasher.out);
    EXPECT_EQ(burst.flasher.err, plain.flasher.err);
    EXPECT_TRUE(exited_with(burst.device, plain.device.code)) << burst.device.err;
    EXPECT_EQ(burst.received, plain.received);
    EXPECT_TRUE(burst.flash == plain.flash);
  }
  // The comparison stands on a plain run that is right.
  const FlashRun r = flash({}, three_frames().hex, {"--burst"});
  EXPECT_TRUE(exited_with(r.flasher, 0));
  EXPECT_EQ(r.received, clean_record("rescue", three_frames().frames));
  EXPECT_TRUE(r.flash == flash_of_hex(three_frames().hex));
}

// A device of the test's own that reads each frame a few bytes at a time,
// with pauses, receives with --burst byte for byte what it receives without.
TEST(FlasherRun, BurstIntoASlowReaderSendsTheSameBytes) {
  const Fixture f = three_frames();
  std::vector<uint8_t> want;
  for (const Frame& frame : f.frames)
    want.insert(want.end(), frame.bytes.begin(), frame.bytes.end());
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst);
    HeldLine line(HeldLine::Mode::kSlowReader);
    ASSERT_FALSE(line.path().empty());
    std::vector<std::string> options;
    if (burst) options.push_back("--burst");
    const Outcome o = run(flasher_argv(f.hex, line.path(), options));
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.out, "(waiting for \"Bldr |\")Bldr |(waiting for \"oops?|\")oops?|");
    EXPECT_EQ(line.acked(), 3);
    EXPECT_TRUE(line.received() == want) << line.received().size() << " bytes";
  }
}

// A damaged ack: resent with --retry, the end of the run without it.
TEST(FlasherRun, BadAck) {
  const Fixture f = three_frames();
  const std::vector<Frame>& fr = f.frames;
  struct Case {
    std::vector<std::string> flasher;
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> received;
    int device_status;
  };
  const Case cases[] = {
      {{"--retry", "-v"},
       0,
       kPrompts + "0.1.1.2.",
       kThreeFramesVerbose + "done!\n",
       {"rescue", received_line(0, fr[0], true), received_line(1, fr[1], true, " ack=damaged"),
        received_line(2, fr[1], true), received_line(3, fr[2], true)},
       0},
      {{},
       1,
       kPrompts,
       "(bad ack)\n",
       {"rescue", received_line(0, fr[0], true), received_line(1, fr[1], true, " ack=damaged")},
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    const FlashRun r = flash({"--bad-ack", "1"}, f.hex, k.flasher);
    EXPECT_TRUE(exited_with(r.flasher, k.status)) << r.flasher.err;
    EXPECT_EQ(r.flasher.out, k.out);
    EXPECT_EQ(r.flasher.err, k.err);
    EXPECT_EQ(r.received, k.received);
    EXPECT_TRUE(exited_with(r.device, k.device_status));
  }
}

// The transmissions --corrupt damages follow the unseeded C library
// generator: per transmission one draw for the frame, then one for the ack.
TEST(FlasherRun, CorruptFollowsTheUnseededGenerator) {
  const Fixture f = three_frames();
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry);
    srand(1);  // the sequence of a process that never seeded
    std::vector<std::string> want = {"rescue"};
    std::string want_flash(kFlashSize, '\xFF');
    size_t t = 0;
    bool all_acked = true;
    for (size_t i = 0; i < f.frames.size() && all_acked; ++i) {
      for (;;) {
        const bool frame_damaged = rand() % 3 == 0;
        const bool ack_damaged = rand() % 3 == 0;
        want.push_back(received_line(t++, f.frames[i], !frame_damaged));
        if (!frame_damaged) {  // the device stores what it took
          const Frame& taken = f.frames[i];
          std::copy(taken.bytes.begin() + 40, taken.bytes.end(), want_flash.begin() + taken.adr);
        }
        if (!frame_damaged && !ack_damaged) break;
        if (!retry) {
          all_acked = false;
          break;
        }
      }
    }
    std::vector<std::string> options = {"--corrupt"};
    if (retry) options.push_back("--retry");
    const FlashRun r = flash({}, f.hex, options);
    EXPECT_EQ(r.received, want);
    EXPECT_TRUE(exited_with(r.flasher, all_acked ? 0 : 1));
    EXPECT_EQ(r.flasher.err, all_acked ? "" : "(bad ack)\n");
    EXPECT_EQ(r.flasher.out, kPrompts);
    EXPECT_TRUE(r.flash == want_flash);
    EXPECT_EQ(all_acked, want_flash == flash_of_hex(f.hex));
  }
}

// A wrong byte where the rescue answer or its echo is expected aborts.
TEST(FlasherRun, WrongRescueAnswerAborts) {
  struct Case {
    const char* name;
    std::vector<std::string> device;
    std::vector<std::string> flasher;
    std::string out;
    std::string err;
    std::string rescue;
  };
  const Case cases[] = {
      {"wrong answer", {"--wrong-answer"}, {}, kPrompts, "'X' != 'e'\n", "rescue"},
      {"echoed r in full duplex", {"--echo-r"}, {}, kPrompts, "'r' != 'e'\n", "rescue"},
      {"no echo in half duplex", {}, {"--halfduplex"}, kPrompts, "'e' != 'r'\n", "rescue"},
      // The early request's echo came before the second prompt; the check
      // after it still wants one more "r".
      {"early half duplex, echo only before the prompt",
       {"--wait-early", "--halfduplex"},
       {"--early", "--halfduplex"},
       "(waiting for \"Bldr |\")bootsim boot loader\r\nBldr |(waiting for \"oops?|\")roops?|",
       "'e' != 'r'\n",
       "rescue early"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const FlashRun r = flash(k.device, fixture("three_frames.hex"), k.flasher);
    EXPECT_TRUE(killed_by(r.flasher, SIGABRT)) << r.flasher.code;
    EXPECT_EQ(r.flasher.out, k.out);
    EXPECT_EQ(r.flasher.err, k.err);
    EXPECT_EQ(r.received, std::vector<std::string>{k.rescue});
    EXPECT_TRUE(exited_with(r.device, 1));
  }
}

TEST(FlasherRun, ListenShowsTheDeviceOutput) {
  const Fixture f = three_frames();
  Device device({"--after", "hello from the app\\r\\n"});
  ASSERT_FALSE(device.path().empty());
  Child flasher(flasher_argv(f.hex, device.path(), {"--listen"}));
  const std::string want = kPrompts + "hello from the app\r\n";
  EXPECT_TRUE(flasher.wait_for_output(want));
  flasher.signal(SIGTERM);  // listening never ends by itself
  const Outcome o = flasher.finish();
  EXPECT_TRUE(killed_by(o, SIGTERM));
  EXPECT_EQ(o.out, want);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(exited_with(device.finish(), 0));
  EXPECT_EQ(device.received(), clean_record("rescue", f.frames));
}

// A device that goes away: one line naming the device, a failure status, and
// a prompt end, never a spin or a hang.
TEST(FlasherRun, DeviceHangingUpEndsTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> device;
    std::vector<std::string> flasher;
    std::string out;
  };
  const Case cases[] = {
      {"while waiting for a prompt",
       {"--wait-early", "--timeout", "1"},
       {},
       "(waiting for \"Bldr |\")bootsim boot loader\r\nBldr |(waiting for \"oops?|\")"},
      {"right after the rescue answer", {"--hangup-after", "0"}, {}, kPrompts},
      {"after one frame", {"--hangup-after", "1"}, {}, kPrompts},
      {"after one frame, half duplex",
       {"--halfduplex", "--hangup-after", "1"},
       {"--halfduplex"},
       kPrompts},
      {"after one frame, retrying", {"--hangup-after", "1"}, {"--retry"}, kPrompts},
      {"while listening",
       {"--after", "bye\\n", "--hangup-after", "3"},
       {"--listen"},
       kPrompts + "bye\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const FlashRun r = flash(k.device, fixture("three_frames.hex"), k.flasher);
    EXPECT_FALSE(r.flasher.timed_out);
    EXPECT_TRUE(exited_with(r.flasher, 2)) << r.flasher.code << " " << r.flasher.signal;
    EXPECT_EQ(r.flasher.out, k.out);
    const std::vector<std::string> err = lines_of(r.flasher.err);
    ASSERT_EQ(err.size(), 1u) << r.flasher.err;
    EXPECT_EQ(err[0].rfind(r.tty, 0), 0u) << err[0];  // names the device first
    EXPECT_EQ(r.flasher.err.back(), '\n');
  }
}

// Started with a standard descriptor closed, neither program may open its end
// of the line onto it: their own output would go into the frame stream.
TEST(FlasherRun, ClosedStandardDescriptorsStayOffTheLine) {
  const std::vector<std::string> no_stdout = {"/bin/sh", "-c", "exec \"$@\" >&-", "sh"};
  const std::vector<std::string> no_stderr = {"/bin/sh", "-c", "exec \"$@\" 2>&-", "sh"};
  struct Case {
    const char* name;
    std::vector<std::string> flasher_launcher;
    std::vector<std::string> device_launcher;
    std::string out;  // what the flasher's stdout shows
  };
  const Case cases[] = {
      {"flasher without stdout", no_stdout, {}, ""},
      {"flasher without stderr", no_stderr, {}, kPrompts},
      {"flasher without either", {"/bin/sh", "-c", "exec \"$@\" >&- 2>&-", "sh"}, {}, ""},
      {"bootsim without stdout", {}, no_stdout, kPrompts},
  };
  const Fixture f = three_frames();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Device device({}, k.device_launcher);
    ASSERT_FALSE(device.path().empty());
    std::vector<std::string> argv = k.flasher_launcher;
    for (const std::string& a : flasher_argv(f.hex, device.path(), {})) argv.push_back(a);
    const Outcome o = run(argv);
    EXPECT_TRUE(exited_with(o, 0)) << o.code << " " << o.signal << " " << o.err;
    EXPECT_EQ(o.out, k.out);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(exited_with(device.finish(), 0));
    EXPECT_EQ(device.received(), clean_record("rescue", f.frames));
    EXPECT_TRUE(device.flash() == flash_of_hex(f.hex));
  }
}

// Data above the frames' reach is loaded but cannot be sent: one warning line
// names where that starts, and the run still succeeds with what can be sent.
TEST(FlasherRun, DataAboveTheFrameWindowIsNamed) {
  TempDir dir;
  const std::string hex = dir.file("high.hex");
  test::write_file(hex,
                   ":020000024400B8\n:04000000DEADBEEFC4\n:0200000290006C\n"
                   ":0400100001020304E2\n");
  std::string want_flash = flash_of_hex(hex);
  std::fill(want_flash.begin() + 0x50000, want_flash.end(), '\xFF');
  const Frame only(want_flash, 0x80000000, 0x4000);
  const FlashRun r = flash({}, hex, {});
  EXPECT_TRUE(exited_with(r.flasher, 0)) << r.flasher.err;
  EXPECT_EQ(r.flasher.out, kPrompts);
  EXPECT_EQ(r.flasher.err,
            "WARN: data at 0x00090010 and above is not sent: frames start below 0x80000\n");
  EXPECT_EQ(r.received, clean_record("rescue", {only}));
  EXPECT_TRUE(r.flash == want_flash);
}

// With --listen the device's output is shown after a bad ack too, until the
// device goes away.
TEST(FlasherRun, ListenAfterABadAck) {
  const Fixture f = three_frames();
  const FlashRun r = flash({"--bad-ack", "1", "--hangup-after", "2", "--farewell", "so long\\r\\n"},
                           f.hex, {"--listen"});
  EXPECT_FALSE(r.flasher.timed_out);
  EXPECT_TRUE(exited_with(r.flasher, 2)) << r.flasher.code << " " << r.flasher.signal;
  EXPECT_EQ(r.flasher.out, kPrompts + "so long\r\n");
  const std::vector<std::string> err = lines_of(r.flasher.err);
  ASSERT_EQ(err.size(), 2u) << r.flasher.err;
  EXPECT_EQ(err[0], "(bad ack)");
  EXPECT_EQ(err[1].rfind(r.tty, 0), 0u) << err[1];
  EXPECT_EQ(r.received, (std::vector<std::string>{
                            "rescue", received_line(0, f.frames[0], true),
                            received_line(1, f.frames[1], true, " ack=damaged"), "hang up"}));
}

// A line whose output stops draining (flow control held) ends the run with
// status 2 and one line after the stall limit, wherever it stops; a frame
// written in one burst stalls the same way.
TEST(FlasherRun, LineThatStopsDrainingEndsTheRun) {
  const Fixture f = three_frames();
  struct Case {
    const char* stall_after;
    std::vector<std::string> flasher;
    std::vector<std::string> received;
  };
  const Case cases[] = {
      {"0", {}, {"rescue", "stall"}},
      {"1", {}, {"rescue", received_line(0, f.frames[0], true), "stall"}},
      {"0", {"--burst"}, {"rescue", "stall"}},
      {"1", {"--burst"}, {"rescue", received_line(0, f.frames[0], true), "stall"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.stall_after) + (k.flasher.empty() ? "" : " burst"));
    const FlashRun r = flash({"--stall-after", k.stall_after}, f.hex, k.flasher);
    EXPECT_FALSE(r.flasher.timed_out);
    EXPECT_TRUE(exited_with(r.flasher, 2)) << r.flasher.code << " " << r.flasher.signal;
    EXPECT_EQ(r.flasher.out, kPrompts);
    EXPECT_EQ(r.flasher.err, r.tty + ": write failed: " + strerror(EAGAIN) + "\n");
    EXPECT_EQ(r.received, k.received);
    EXPECT_TRUE(exited_with(r.device, 1));  // the host left before the last frame
  }
}

// On a terminal the flasher keeps a progress line on stderr; at the end it
// becomes a closing line that says how the run ended and stays. The pipes of
// the other tests never see either.
TEST(FlasherRun, ProgressLineOnATerminalEndsInAClosingLine) {
  const Fixture f = three_frames();
  struct Case {
    std::vector<std::string> device;
    int status;
    std::string closing;  // up to the time
    std::string after;    // what follows the closing line, tty for the device's path
  };
  const Case cases[] = {
      {{}, 0, "flashed 3/3 frames, 3 KiB", ""},
      {{"--bad-ack", "1"}, 1, "bad-ack 1/3 frames, 1 KiB", "(bad ack)\n"},
      {{"--hangup-after", "2"}, 2, "hung-up 2/3 frames, 2 KiB", "tty: "},
      {{"--stall-after", "1"},
       2,
       "stalled 1/3 frames, 1 KiB",
       std::string("tty: write failed: ") + strerror(EAGAIN) + "\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.closing);
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    Device device(k.device);
    ASSERT_FALSE(device.path().empty());
    Child flasher(flasher_argv(f.hex, device.path(), {}), terminal.screen());
    terminal.release();
    const Outcome o = flasher.finish();
    const std::string err = terminal.shown();

    EXPECT_TRUE(exited_with(o, k.status)) << o.code << " " << o.signal;
    EXPECT_EQ(o.out, kPrompts);
    EXPECT_EQ(err.rfind("\n\rflashing 0/3 frames, 0/3 KiB", 0), 0u) << err;
    const size_t at = err.rfind("\r" + k.closing + " in ");
    ASSERT_NE(at, std::string::npos) << err;
    // "\r<closing> in S.S s", the erase of what the longer line left, a newline.
    std::string want_after = k.after;
    if (want_after.starts_with("tty")) want_after.replace(0, 3, device.path());
    const std::string tail = err.substr(at + 1 + k.closing.size());
    EXPECT_TRUE(std::regex_search(tail, std::regex("^ in [0-9]+\\.[0-9] s\x1b\\[K\n"))) << tail;
    const std::string rest = tail.substr(std::min(tail.find('\n') + 1, tail.size()));
    EXPECT_EQ(rest.substr(0, want_after.size()), want_after);
    if (k.status != 2) {
      EXPECT_EQ(rest, want_after);  // a lost line's reason varies
    }
    EXPECT_EQ(rest.find('\r'), std::string::npos) << "the closing line was erased: " << rest;
  }
}

}  // namespace
