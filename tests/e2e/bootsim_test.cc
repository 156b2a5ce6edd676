// The simulated boot loader on its own, driven by a small client on its pty:
// the conversation, what it makes of good and hostile frames, and its rules
// for hang-ups, time-outs and bad command lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "imagelib/sys/fd.h"
#include "tests/e2e/e2e.h"

namespace {

using namespace e2e;

// The host's end: the pty slave, raw, with bounded reads.
class Client {
 public:
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal. Raw mode turns off echo
  // and the translation of line ends and control characters, which would otherwise alter binary
  // frames and acks. A failed open does not throw; ok() reports it.
  explicit Client(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios t{};
    if (fd_.valid() && tcgetattr(fd_.get(), &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_.get(), TCSANOW, &t);
    }
  }
  ~Client() { hang_up(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_.valid(); }
  // Closing the slave is how a test plays the host leaving. Tests that expect this end call it
  // before finish(), so that the device sees the line drop instead of running into its time-out.
  void hang_up() { fd_.reset(); }

  bool send(const std::string& s) {
    return send(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  bool send(const uint8_t* p, size_t n) { return write_all(fd_.get(), p, n); }

  // Reads until n bytes came, the line ended, or `limit` passed.
  std::string read(size_t n, Clock::duration limit = kLimit) {
    std::string got;
    // One deadline covers the whole read, so bytes that trickle in do not extend it. With n at 0
    // the loop is never entered and the result is empty at once.
    const auto until = Clock::now() + limit;
    while (got.size() < n && Clock::now() < until) {
      pollfd p{fd_.get(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      // The conversion to milliseconds rounds down; the added 1 keeps the last fraction from
      // becoming a zero wait that spins. A time-out or an interrupted poll goes back to the
      // deadline check.
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char buf[2048];
      // Never takes more than was asked for, so what follows stays in the line for the next read.
      const ssize_t r = ::read(fd_.get(), buf, std::min(sizeof buf, n - got.size()));
      if (r > 0) {
        got.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // End of file or a real error ends the line; what was gathered before it is still
        // returned. This flag lets a test tell a closed line from mere silence, as both give an
        // empty read.
        ended_ = true;
        break;
      }
    }
    return got;
  }
  // Reads single bytes so that nothing after the text is consumed; an ack that follows is left for
  // the next read. The time limit starts afresh for each byte. On silence or a closed line it
  // returns what came, and the caller's comparison then shows how far the device got.
  std::string read_until(const std::string& text) {
    std::string got;
    while (got.find(text) == std::string::npos) {
      const std::string more = read(1);
      if (more.empty()) break;
      got += more;
    }
    return got;
  }
  bool ended() const { return ended_; }
  // Whether a write could go out within `limit` (the line's output is not suspended).
  bool writable(Clock::duration limit) const {
    pollfd p{fd_.get(), POLLOUT, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // poll also returns 1 for a hang-up or an error alone, hence the look at POLLOUT itself.
    return poll(&p, 1, static_cast<int>(ms)) == 1 && (p.revents & POLLOUT) != 0;
  }

 private:
  UniqueFd fd_;
  bool ended_ = false;
};

std::string bytes_of(const Digest& d) { return std::string(d.begin(), d.end()); }

// A refusing or damaged ack must agree with the right one at no position. A short read gives
// false, so a missing ack does not pass for a damaged one.
bool differs_everywhere(const std::string& a, const Digest& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (static_cast<uint8_t>(a[i]) == b[i]) return false;
  }
  return true;
}

// Brings a device through the prompts and the rescue answer.
void enter_rescue(Client& c) {
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  ASSERT_EQ(c.read_until("oops?|"), "bootsim boot loader\r\nBldr |oops?|");
  ASSERT_TRUE(c.send("r"));
  ASSERT_EQ(c.read(5), "escue");
}

TEST(BootsimRescue, AnswersTheRequestAsConfigured) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string host;   // what the host sends once "oops?|" is out
    std::string reply;  // what comes back
    std::vector<std::string> record;
  };
  // The device normally sends only "escue", which completes the host's own "r"; with an echo the
  // host sees "rescue". Junk is recorded as one hex value per byte, so "x" gives "junk 78", and
  // does not stop the request after it from being found.
  const Case cases[] = {
      {"plain", {}, "r", "escue", {"rescue"}},
      {"half duplex echoes", {"--halfduplex"}, "r", "rescue", {"rescue"}},
      {"echoed r", {"--echo-r"}, "r", "rescue", {"rescue"}},
      {"wrong answer", {"--wrong-answer"}, "r", "escuX", {"rescue"}},
      {"junk before the request", {}, "x\x01r", "escue", {"junk 78", "junk 01", "rescue"}},
      {"junk echoed in half duplex", {"--halfduplex"}, "xr", "xrescue", {"junk 78", "rescue"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Device device(k.options);
    Client c(device.path());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.read_until("oops?|"), "bootsim boot loader\r\nBldr |oops?|");
    ASSERT_TRUE(c.send(k.host));
    EXPECT_EQ(c.read(k.reply.size()), k.reply);
    c.hang_up();
    const Outcome o = device.finish();
    EXPECT_TRUE(exited_with(o, 1)) << o.err;  // the host left before any frame
    EXPECT_EQ(device.received(), k.record);
  }
}

TEST(BootsimRescue, EarlyRequestComesBeforeTheSecondPrompt) {
  struct Case {
    std::vector<std::string> options;
    std::string reply;
  };
  // In half duplex the echo of "r" comes at once, ahead of the second prompt, and "escue" follows
  // that prompt. With the repeated echo a second "r" is sent after the prompt, which gives
  // "roops?|rescue".
  const Case cases[] = {
      {{"--wait-early"}, "oops?|escue"},
      {{"--wait-early", "--halfduplex"}, "roops?|escue"},
      {{"--wait-early", "--halfduplex", "--repeat-echo"}, "roops?|rescue"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reply);
    Device device(k.options);
    Client c(device.path());
    EXPECT_EQ(c.read_until("Bldr |"), "bootsim boot loader\r\nBldr |");
    // Waiting for the request, the device does not go on by itself.
    EXPECT_EQ(c.read(1, 300ms), "");
    ASSERT_TRUE(c.send("r"));
    EXPECT_EQ(c.read(k.reply.size()), k.reply);
    c.hang_up();
    device.finish();
    EXPECT_EQ(device.received(), std::vector<std::string>{"rescue early"});
  }
}

TEST(BootsimRescue, PrintsPreambleAndBanner) {
  Device device({"--banner", "boot\\r\\n", "--preamble", "xB\\x42"});
  Client c(device.path());
  // The escapes reach bootsim undecoded: "xB" and \x42 make "xBB", and the prompt "Bldr |" follows
  // directly.
  EXPECT_EQ(c.read_until("oops?|"), "boot\r\nxBBBldr |oops?|");
}

// A flash image with recognisable contents at the places the frames use.
std::string patterned_flash() {
  std::string flash(kFlashSize, '\xFF');
  // Neighbouring bytes differ, and since 7 is odd the pattern repeats only after 256 bytes: 0x4000
  // holds 3, 0x4001 holds 10.
  for (size_t i = 0; i < kFlashSize; ++i) flash[i] = static_cast<char>(i * 7 + 3);
  return flash;
}

TEST(BootsimFrames, ChecksNumbersDigestsAndAddresses) {
  const std::string source = patterned_flash();
  Frame bad_digest(source, 0, 0x4000);
  // Changed after the frame was built, so its digest no longer fits its contents.
  bad_digest.bytes[0] ^= 1;
  struct Step {
    Frame frame;
    bool digest_ok;
    bool taken;
    std::string record;  // what the device's record adds to the line
    std::string then;    // device output after the ack
  };
  // The steps share one device and depend on their order. A refused frame does not move the
  // expected number on: after the early 1 and the damaged 0, the device still wants 0. The top bit
  // marks the last frame, so 0x80000003 is number 3 and ends the transfer. 0x4402 is refused as it
  // is not a multiple of 4, unlike the addresses taken.
  const Step steps[] = {
      {Frame(source, 1, 0x4000), true, false, " refused=order", ""},  // 0 must come first
      {bad_digest, false, false, "", ""},
      {Frame(source, 0, 0x4000), true, true, "", ""},
      {Frame(source, 0, 0x4000), true, true, "", ""},  // resent: taken again
      {Frame(source, 0x01000001, 0x4400), true, false, " refused=reserved", ""},
      {Frame(source, 1, 0x4402), true, false, " refused=adr", ""},
      {Frame(source, 1, 0x7FFFC), true, true, "", ""},     // only 4 bytes fit
      {Frame(source, 2, 0xFFFFFFFC), true, true, "", ""},  // nothing fits
      {Frame(source, 0x80000003, 0x8000), true, true, "", "app\n"},
      {Frame(source, 4, 0x9000), true, false, " refused=order", ""},  // nothing after the last
      {Frame(source, 0x80000003, 0x8000), true, true, "", ""},        // but the last again, quietly
  };
  Device device({"--after", "app\\n"});
  Client c(device.path());
  enter_rescue(c);
  std::vector<std::string> record = {"rescue"};
  for (size_t t = 0; t < std::size(steps); ++t) {
    SCOPED_TRACE(t);
    const Step& s = steps[t];
    ASSERT_TRUE(c.send(s.frame.bytes.data(), kFrameSize));
    const std::string ack = c.read(32);
    if (s.taken) {
      EXPECT_EQ(ack, bytes_of(s.frame.ack()));
    } else {
      EXPECT_TRUE(differs_everywhere(ack, s.frame.ack()));
    }
    // With no further output expected this reads nothing. Stray bytes would show up in the next
    // step's ack, or after the last step in the read below the loop.
    EXPECT_EQ(c.read(s.then.size()), s.then);
    record.push_back(received_line(t, s.frame, s.digest_ok, s.record));
  }
  EXPECT_EQ(c.read(1, 200ms), "");
  c.hang_up();
  const Outcome o = device.finish();
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(device.received(), record);

  // Only accepted frames reach the flash: 0x4400 and 0x9000 stay erased, and the frame at 0x7FFFC
  // leaves just the 4 bytes up to the end.
  std::string want(kFlashSize, '\xFF');
  want.replace(0x4000, kDataSize, source, 0x4000, kDataSize);
  want.replace(0x7FFFC, 4, source, 0x7FFFC, 4);
  want.replace(0x8000, kDataSize, source, 0x8000, kDataSize);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both flash images.
  EXPECT_TRUE(device.flash() == want);
}

TEST(BootsimFrames, DamagesTheChosenAcksButKeepsTheData) {
  const std::string source = patterned_flash();
  // The second address is 0x4000 plus the 0x3D8 data bytes of one frame, so the two lie end to end
  // and can be checked as one stretch.
  const Frame frames[] = {Frame(source, 0, 0x4000), Frame(source, 0x80000001, 0x43D8)};
  Device device({"--bad-ack", "0"});
  Client c(device.path());
  enter_rescue(c);
  ASSERT_TRUE(c.send(frames[0].bytes.data(), kFrameSize));
  EXPECT_TRUE(differs_everywhere(c.read(32), frames[0].ack()));
  ASSERT_TRUE(c.send(frames[1].bytes.data(), kFrameSize));
  // Frame 1 is accepted although the ack for 0 was damaged: the damage touches only the answer,
  // not the device's count.
  EXPECT_EQ(c.read(32), bytes_of(frames[1].ack()));
  c.hang_up();
  EXPECT_TRUE(exited_with(device.finish(), 0));
  EXPECT_EQ(device.received(),
            (std::vector<std::string>{"rescue", received_line(0, frames[0], true, " ack=damaged"),
                                      received_line(1, frames[1], true)}));
  EXPECT_EQ(device.flash().substr(0x4000, 2 * kDataSize), source.substr(0x4000, 2 * kDataSize));
}

TEST(BootsimFrames, HalfDuplexEchoesEveryFrameByte) {
  // Number 0 with the last-frame bit set makes a whole transfer of one frame, which is why the
  // device exits with 0.
  const Frame frame(patterned_flash(), 0x80000000, 0x4000);
  const std::string wire(frame.bytes.begin(), frame.bytes.end());
  for (const char* baud : {"0", "115200"}) {  // paced or not, the bytes are the same
    SCOPED_TRACE(baud);
    Device device({"--halfduplex", "--baud", baud});
    Client c(device.path());
    ASSERT_EQ(c.read_until("oops?|"), "bootsim boot loader\r\nBldr |oops?|");
    ASSERT_TRUE(c.send("r"));
    EXPECT_EQ(c.read(6), "rescue");
    ASSERT_TRUE(c.send(frame.bytes.data(), kFrameSize));
    EXPECT_EQ(c.read(kFrameSize), wire);
    EXPECT_EQ(c.read(32), bytes_of(frame.ack()));
    c.hang_up();
    EXPECT_TRUE(exited_with(device.finish(), 0));
  }
}

TEST(BootsimLine, HangsUpWhenTold) {
  const std::string source = patterned_flash();
  const Frame frame(source, 0, 0x4000);
  Device device({"--hangup-after", "1", "--farewell", "bye\\n"});
  Client c(device.path());
  enter_rescue(c);
  ASSERT_TRUE(c.send(frame.bytes.data(), kFrameSize));
  EXPECT_EQ(c.read(32), bytes_of(frame.ack()));
  EXPECT_EQ(c.read(4), "bye\n");
  EXPECT_EQ(c.read(1), "");
  // The empty read must come from the closed line, not from the time limit running out.
  EXPECT_TRUE(c.ended());
  EXPECT_TRUE(exited_with(device.finish(), 0));
  EXPECT_EQ(device.received(),
            (std::vector<std::string>{"rescue", received_line(0, frame, true), "hang up"}));
}

// With --stall-after the host's output stops before the ack that completes
// that many transmissions goes out; what the device sends still arrives.
TEST(BootsimLine, StallsTheHostsOutputWhenTold) {
  const std::string source = patterned_flash();
  const Frame frame(source, 0, 0x4000);
  Device device({"--stall-after", "1"});
  Client c(device.path());
  enter_rescue(c);
  // Checked before the frame as well, so that the later refusal to write can be put down to the
  // stall.
  EXPECT_TRUE(c.writable(kLimit));
  ASSERT_TRUE(c.send(frame.bytes.data(), kFrameSize));
  EXPECT_EQ(c.read(32), bytes_of(frame.ack()));
  EXPECT_FALSE(c.writable(std::chrono::milliseconds(200)));
  c.hang_up();
  // Frame 0 was not marked as the last, so leaving now counts as an incomplete transfer.
  EXPECT_TRUE(exited_with(device.finish(), 1));
  EXPECT_EQ(device.received(),
            (std::vector<std::string>{"rescue", received_line(0, frame, true), "stall"}));
}

TEST(BootsimLine, HostLeavingMidFrameIsAnIncompleteTransfer) {
  Device device({});
  Client c(device.path());
  enter_rescue(c);
  // Far less than one frame, so there is no digest to check and the flash must stay erased.
  ASSERT_TRUE(c.send(std::string(100, 'z')));
  c.hang_up();
  const Outcome o = device.finish();
  EXPECT_TRUE(exited_with(o, 1)) << o.err;
  EXPECT_EQ(device.flash(), std::string(kFlashSize, '\xFF'));
}

TEST(BootsimLine, GivesUpWhenNoHostComes) {
  TempDir dir;
  const Outcome o = run({BOOTSIM_BIN, "--timeout", "0.3", "--flash", dir.file("flash")});
  EXPECT_TRUE(exited_with(o, 3));
  // rfind from position 0 tests for a prefix; the rest of the pty's name varies from run to run.
  EXPECT_EQ(o.out.rfind("pty: /dev/", 0), 0u) << o.out;
  EXPECT_EQ(o.err, "bootsim: timed out after 0.3 s\n");
  // The flash file is written in full size even when no host ever came.
  EXPECT_EQ(read_text(dir.file("flash")).size(), kFlashSize);
}

TEST(BootsimLine, GivesUpOnASilentHost) {
  Device device({"--timeout", "0.5"});
  Client c(device.path());
  EXPECT_EQ(c.read_until("oops?|"), "bootsim boot loader\r\nBldr |oops?|");
  // The client is still open here, so it is the silence that ends the device with status 3, not a
  // hang-up, which would give 1.
  const Outcome o = device.finish();
  EXPECT_TRUE(exited_with(o, 3));
  EXPECT_EQ(o.err, "bootsim: timed out after 0.5 s\n");
}

TEST(BootsimCommandLine, RefusesBadArguments) {
  // Among these are a list with an empty item, a hex escape one digit short and an option without
  // its value. Each must end with status 2 before a pty is announced, hence the empty standard
  // output.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},          {"--baud", "fast"},     {"--baud", "-1"},    {"--bad-ack", "1,,2"},
      {"--bad-ack", "1,x"}, {"--after", "\\q"},     {"--after", "\\x4"}, {"--timeout", "0"},
      {"--hangup-after"},   {"--stall-after", "x"}, {"stray-argument"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv = {BOOTSIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome o = run(argv);
    EXPECT_TRUE(exited_with(o, 2));
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err, "");
  }
}

TEST(BootsimCommandLine, HelpNamesEveryOption) {
  const Outcome o = run({BOOTSIM_BIN, "--help"});
  EXPECT_TRUE(exited_with(o, 0));
  for (const char* opt : {"--pty-path", "--flash", "--received", "--halfduplex", "--wrong-answer",
                          "--echo-r", "--bad-ack", "--hangup-after", "--stall-after", "--after",
                          "--farewell", "--baud", "--preamble", "--timeout"}) {
    EXPECT_NE(o.out.find(opt), std::string::npos) << opt;
  }
}

}  // namespace
