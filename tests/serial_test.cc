#include "flasher/serial.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "flasher/port.h"
#include "flasher/progress.h"
#include "imagelib/sys/fd.h"
#include "tests/support/pty_line.h"
#include "tests/support/test_util.h"

// The write() calls on one descriptor, counted on their way to the C
// library's own: a burst must really go out in few calls, which the bytes the
// device receives cannot show.
namespace write_calls {
std::atomic<int> watched_fd{-1};
std::atomic<int> calls{0};
std::atomic<int> empty{0};  // calls that moved no byte

void watch(int fd) {
  calls = 0;
  empty = 0;
  watched_fd = fd;
}
}  // namespace write_calls

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  const ssize_t r = real(fd, buf, n);
  if (fd >= 0 && fd == write_calls::watched_fd) {
    ++write_calls::calls;
    if (r <= 0) ++write_calls::empty;
  }
  return r;
}

namespace {

using std::chrono_literals::operator""ms;
using test::Bytes;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A pseudo-terminal: the test plays the device on the master side, the code
// under test opens the slave through Tty::open like a real serial line.
class PtyTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::open_pty_line(master_, path_, tty_)); }

  void TearDown() override {
    write_calls::watched_fd = -1;
    if (peer_.joinable()) peer_.join();
    close_master();
  }

  void close_master() { master_.reset(); }

  // What the device sends.
  void put(const Bytes& b) {
    ASSERT_EQ(write(master_.get(), b.data(), b.size()), ssize_t(b.size()));
  }
  void put(const std::string& s) { put(bytes(s)); }

  // What the device receives: exactly n bytes, or fewer if nothing more comes
  // within a generous guard (a missing byte then fails the test instead of
  // hanging it).
  Bytes take(size_t n) {
    Bytes got;
    while (got.size() < n) {
      pollfd p{master_.get(), POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      uint8_t buf[4096];
      const ssize_t r = read(master_.get(), buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

  // Bytes the device has been sent but not yet read.
  int pending_to_device() {
    int n = -1;
    ioctl(master_.get(), FIONREAD, &n);
    return n;
  }

  // Blocks until the flasher side has read everything sent to it. The kernel
  // hands pty bytes to the reading side asynchronously, so they get a moment
  // to arrive before the queue counts as empty.
  void wait_until_consumed() {
    std::this_thread::sleep_for(50ms);
    int n = 1;
    while (ioctl(tty_->fd(), FIONREAD, &n) == 0 && n > 0) std::this_thread::sleep_for(1ms);
  }

  LineOptions options_;  // what the command line chose for the conversation
  UniqueFd master_;
  std::string path_;
  std::optional<Tty> tty_;
  std::thread peer_;
};

// ---- Port layer ----

using PortTest = PtyTest;

TEST_F(PortTest, OpensRawAt115200) {
  termios t{};
  ASSERT_EQ(tcgetattr(tty_->fd(), &t), 0);
  EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
  EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(fcntl(tty_->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(PortTest, OpenOfMissingDeviceGivesNothing) {
  EXPECT_FALSE(open_tty("/nonexistent/tty").has_value());
}

TEST_F(PortTest, ReadCollectsExactCountAcrossPartialArrivals) {
  const Bytes all = bytes("0123456789abcdefghijklmnopqrstuvwxyz");
  peer_ = std::thread([&] {
    size_t at = 0;
    for (size_t chunk : {1, 7, 20, 8}) {
      std::this_thread::sleep_for(10ms);
      put(Bytes(all.begin() + at, all.begin() + at + chunk));
      at += chunk;
    }
  });
  Bytes got(32, 0);
  ASSERT_TRUE(tty_->read_exact(got.data(), 32)) << tty_->error();
  EXPECT_EQ(got, Bytes(all.begin(), all.begin() + 32));
  peer_.join();
  // The rest stays for the next read.
  Bytes rest(4, 0);
  ASSERT_TRUE(tty_->read_exact(rest.data(), 4));
  EXPECT_EQ(rest, bytes("wxyz"));
}

TEST_F(PortTest, HangUpEndsReadWithCountAndMessage) {
  peer_ = std::thread([&] {
    put("abc");
    wait_until_consumed();
    close_master();
  });
  uint8_t buf[8];
  EXPECT_FALSE(tty_->read_exact(buf, sizeof buf));
  EXPECT_EQ(tty_->received(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
  // A pty reports the peer's close as EIO or as end of file; both end the run.
  const std::string e = tty_->error();
  EXPECT_TRUE(e == path_ + ": read failed: " + strerror(EIO) || e == path_ + ": device hung up")
      << e;
}

std::atomic<int> signals_seen{0};
void count_signal(int) { ++signals_seen; }

TEST_F(PortTest, InterruptedReadCarriesOn) {
  struct sigaction sa {};
  sa.sa_handler = count_signal;  // no SA_RESTART: read() fails with EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  signals_seen = 0;
  const pthread_t reader = pthread_self();
  peer_ = std::thread([&] {
    put("ab");
    wait_until_consumed();
    std::this_thread::sleep_for(20ms);
    pthread_kill(reader, SIGUSR1);
    while (signals_seen == 0) std::this_thread::sleep_for(1ms);
    put("cd");
  });
  uint8_t buf[4];
  EXPECT_TRUE(tty_->read_exact(buf, 4)) << tty_->error();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");
  EXPECT_EQ(signals_seen, 1);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(PortTest, NonBlockingDescriptorStillWaitsForBytes) {
  ASSERT_EQ(fcntl(tty_->fd(), F_SETFL, O_NONBLOCK), 0);
  peer_ = std::thread([&] {
    std::this_thread::sleep_for(20ms);
    put("xyz");
  });
  uint8_t buf[3];
  EXPECT_TRUE(tty_->read_exact(buf, 3)) << tty_->error();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "xyz");
}

TEST_F(PortTest, WritesEveryByteInOrder) {
  Bytes out(1024);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_TRUE(tty_->write_bytes(out.data(), out.size())) << tty_->error();
  EXPECT_EQ(take(out.size()), out);
  EXPECT_EQ(pending_to_device(), 0);
}

TEST_F(PortTest, WriteToVanishedDeviceFails) {
  close_master();
  const uint8_t b = 'r';
  EXPECT_FALSE(tty_->write_byte(b));
  EXPECT_EQ(tty_->error(), path_ + ": write failed: " + strerror(EIO));
}

TEST_F(PortTest, WriteThatNeverDrainsGivesUp) {
  // Nobody reads the master, so the line fills; a non-blocking descriptor then
  // refuses bytes, and the stall limit must end the transfer.
  Tty tty(dup(tty_->fd()), path_, /*write_stall_limit=*/2);
  ASSERT_EQ(fcntl(tty.fd(), F_SETFL, O_NONBLOCK), 0);
  const Bytes chunk(4096, 0x55);
  bool ok = true;
  for (int i = 0; i < 1024 && ok; ++i) ok = tty.write_bytes(chunk.data(), chunk.size());
  EXPECT_FALSE(ok);
  EXPECT_EQ(tty.error(), path_ + ": write failed: " + strerror(EAGAIN));
}

// The line as opened blocks for reads; a line whose output is suspended (as
// held flow control would) must still end a write after the stall limit, and
// leave the descriptor blocking for the reads. A burst ends the same way.
TEST_F(PortTest, WriteOnASuspendedLineGivesUp) {
  const Bytes frame(1024, 0x5A);
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst);
    Tty tty(dup(tty_->fd()), path_, /*write_stall_limit=*/2);
    ASSERT_EQ(tcflow(tty.fd(), TCOOFF), 0);
    std::atomic<bool> returned{false};
    bool ok = true;
    std::thread writer([&] {
      ok = burst ? tty.write_burst(frame.data(), frame.size()) : tty.write_byte('r');
      returned = true;
    });
    // A writer stuck in a blocking write is set free, so that the test fails
    // instead of hanging.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!returned && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(5ms);
    const bool gave_up_by_itself = returned;
    ASSERT_EQ(tcflow(tty.fd(), TCOON), 0);
    writer.join();
    EXPECT_TRUE(gave_up_by_itself);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(tty.stalled());
    EXPECT_EQ(tty.error(), path_ + ": write failed: " + strerror(EAGAIN));
    EXPECT_EQ(fcntl(tty.fd(), F_GETFL) & O_NONBLOCK, 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pending_to_device(), 0);  // not a byte went out
  }
}

TEST_F(PortTest, BurstGoesOutInOneCallOnAnIdleLine) {
  const Bytes out = test::counting(3, 1024, 7);
  struct Case {
    bool burst;
    int calls;
  };
  for (const Case c : {Case{false, 1024}, Case{true, 1}}) {
    SCOPED_TRACE(c.burst);
    write_calls::watch(tty_->fd());
    const bool ok = c.burst ? tty_->write_burst(out.data(), out.size())
                            : tty_->write_bytes(out.data(), out.size());
    write_calls::watched_fd = -1;
    ASSERT_TRUE(ok) << tty_->error();
    EXPECT_EQ(write_calls::calls, c.calls);
    EXPECT_EQ(take(out.size()), out);
  }
}

// More than the line holds, into a device that reads a few bytes at a time:
// the burst waits for room and goes on where the line stopped taking bytes.
TEST_F(PortTest, BurstIntoASlowReaderKeepsEveryByteInOrder) {
  Bytes out(64 * 1024);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 131 + i / 251);
  Bytes got;
  int reads = 0;
  peer_ = std::thread([&] {
    while (got.size() < out.size()) {
      pollfd p{master_.get(), POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      uint8_t buf[13];
      const ssize_t r = read(master_.get(), buf, sizeof buf);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
      if (++reads % 32 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  write_calls::watch(tty_->fd());
  EXPECT_TRUE(tty_->write_burst(out.data(), out.size())) << tty_->error();
  write_calls::watched_fd = -1;
  peer_.join();
  EXPECT_TRUE(got == out) << got.size() << " of " << out.size() << " bytes";
  // The line filled up at least once, so the burst had to wait and resume...
  EXPECT_GT(write_calls::calls - write_calls::empty, 1);
  // ... and it waited in poll: a writer that spins would retry thousands of
  // times for each piece the device takes.
  EXPECT_LE(write_calls::empty, reads);
}

// ---- Prompt matching ----

struct PromptCase {
  const char* name;
  std::string stream;  // what the device prints before "#" and hanging up
  bool found;
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class PromptTest : public PtyTest, public testing::WithParamInterface<PromptCase> {};

TEST_P(PromptTest, RecognisesOnlyAWholePrompt) {
  const PromptCase& c = GetParam();
  put(c.stream + "#");
  if (!c.found) {
    peer_ = std::thread([&] {
      wait_until_consumed();
      close_master();
    });
  }
  testing::internal::CaptureStdout();
  const bool found = wait_for_prompt(*tty_, "Bldr |");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(found, c.found);
  if (c.found) {
    // Stops right after the prompt, having shown every byte up to it.
    EXPECT_EQ(out, "(waiting for \"Bldr |\")" + c.stream);
    uint8_t next = 0;
    ASSERT_TRUE(tty_->read_byte(next));
    EXPECT_EQ(next, '#');
  } else {
    EXPECT_EQ(out, "(waiting for \"Bldr |\")" + c.stream + "#");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PromptTest,
                         testing::Values(PromptCase{"Exact", "Bldr |", true},
                                         PromptCase{"StrayBytesFirst", "\r\nBldr |", true},
                                         PromptCase{"LaterCompletePrompt", "BBldr |xBldr |", true},
                                         // The byte that breaks a match is not compared again, so
                                         // these never start a new match at the right place.
                                         PromptCase{"DoubledFirstByte", "BBldr |", false},
                                         PromptCase{"RestartInsidePrompt", "BlBldr |", false},
                                         PromptCase{"PromptBrokenAtLastByte", "Bldr Bldr |", false},
                                         PromptCase{"Nothing", "", false}),
                         [](const testing::TestParamInfo<PromptCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Rescue handshake ----

using RescueTest = PtyTest;

TEST_F(RescueTest, FullDuplexSendsOneRequestAfterSecondPrompt) {
  peer_ = std::thread([&] {
    put("boot\r\nBldr |");
    // Nothing may be sent before the second prompt.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pending_to_device(), 0);
    put("oops?|");
    EXPECT_EQ(take(1), bytes("r"));
    put("escue");
  });
  testing::internal::CaptureStdout();
  EXPECT_TRUE(enter_rescue(*tty_, options_)) << tty_->error();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "(waiting for \"Bldr |\")boot\r\nBldr |(waiting for \"oops?|\")oops?|");
  peer_.join();
  EXPECT_EQ(pending_to_device(), 0);
}

TEST_F(RescueTest, EarlyHalfDuplexShowsEchoAndChecksOneMore) {
  options_.early = true;
  options_.halfduplex = true;
  peer_ = std::thread([&] {
    put("Bldr |");
    EXPECT_EQ(take(1), bytes("r"));
    put("roops?|");  // the echo arrives while waiting and is just shown
    put("rescue");   // ... and after the prompt one more "r" is required
  });
  testing::internal::CaptureStdout();
  EXPECT_TRUE(enter_rescue(*tty_, options_)) << tty_->error();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "(waiting for \"Bldr |\")Bldr |(waiting for \"oops?|\")roops?|");
  peer_.join();
  EXPECT_EQ(pending_to_device(), 0);  // still exactly one request
}

TEST_F(RescueTest, LostLineDuringHandshakeIsReported) {
  put("Bldr |oops?|es");
  peer_ = std::thread([&] {
    EXPECT_EQ(take(1), bytes("r"));
    wait_until_consumed();
    close_master();
  });
  testing::internal::CaptureStdout();
  EXPECT_FALSE(enter_rescue(*tty_, options_));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(tty_->error().find(path_ + ": "), std::string::npos);
}

struct WrongAnswerCase {
  const char* name;
  bool early, halfduplex;
  std::string device;
  const char* message;
};

void PrintTo(const WrongAnswerCase& c, std::ostream* os) { *os << c.name; }

class WrongAnswerTest : public PtyTest, public testing::WithParamInterface<WrongAnswerCase> {};

TEST_P(WrongAnswerTest, Aborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const WrongAnswerCase& c = GetParam();
  options_.early = c.early;
  options_.halfduplex = c.halfduplex;
  put(c.device);
  EXPECT_DEATH(enter_rescue(*tty_, options_), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WrongAnswerTest,
    testing::Values(
        WrongAnswerCase{"EchoOnFullDuplexLine", false, false, "Bldr |oops?|rescue", "'r' != 'e'"},
        WrongAnswerCase{"NoEchoOnHalfDuplexLine", false, true, "Bldr |oops?|escue", "'e' != 'r'"},
        WrongAnswerCase{"EarlyEchoDoesNotCountAsTheCheckedOne", true, true, "Bldr |roops?|escue",
                        "'e' != 'r'"},
        WrongAnswerCase{"WrongLetter", false, false, "Bldr |oops?|escve", "'v' != 'u'"}),
    [](const testing::TestParamInfo<WrongAnswerCase>& info) {
      return std::string(info.param.name);
    });

// ---- Frames ----

FlashFrame make_frame(uint32_t seq, uint32_t adr, uint8_t fill) {
  FlashFrame f{};
  f.seq = seq;
  f.adr = adr;
  std::memset(f.data, fill, sizeof f.data);
  for (size_t i = 0; i < sizeof f.digest; ++i) f.digest[i] = static_cast<uint8_t>(fill + i);
  return f;
}

Bytes wire(const FlashFrame& f) {
  Bytes b(kFrameSize);
  frame_bytes(f, b.data());
  return b;
}

Bytes ack_of(const FlashFrame& f) {
  Bytes a(kAckSize);
  expected_ack(f, a.data());
  return a;
}

class SendTest : public PtyTest {
 protected:
  const std::vector<FlashFrame> frames_ = {make_frame(0, 0x4000, 0x11), make_frame(1, 0x43D8, 0x22),
                                           make_frame(2 | kLastFrame, 0x47B0, 0x33)};
};

TEST_F(SendTest, GoodAcksGiveZero) {
  peer_ = std::thread([&] {
    for (const FlashFrame& f : frames_) {
      EXPECT_EQ(take(kFrameSize), wire(f));
      put(ack_of(f));
    }
  });
  EXPECT_EQ(send_all(*tty_, frames_, options_), 0);
}

// With --burst the device receives the very bytes it receives without, also
// when it reads them in small pieces; only the number of write() calls differs.
TEST_F(SendTest, BurstSendsTheSameBytesInOneCallPerFrame) {
  struct Case {
    bool burst;
    int calls_per_frame;
  };
  for (const Case c : {Case{false, int(kFrameSize)}, Case{true, 1}}) {
    SCOPED_TRACE(c.burst);
    options_.burst = c.burst;
    std::vector<Bytes> seen;
    peer_ = std::thread([&] {
      for (const FlashFrame& f : frames_) {
        Bytes got;
        while (got.size() < kFrameSize) {
          const Bytes piece = take(std::min<size_t>(5, kFrameSize - got.size()));
          if (piece.empty()) break;
          got.insert(got.end(), piece.begin(), piece.end());
        }
        seen.push_back(got);
        put(ack_of(f));
      }
    });
    write_calls::watch(tty_->fd());
    EXPECT_EQ(send_all(*tty_, frames_, options_), 0);
    write_calls::watched_fd = -1;
    peer_.join();
    EXPECT_EQ(write_calls::calls, c.calls_per_frame * int(frames_.size()));
    ASSERT_EQ(seen.size(), frames_.size());
    for (size_t i = 0; i < frames_.size(); ++i) EXPECT_EQ(seen[i], wire(frames_[i])) << i;
  }
}

TEST_F(SendTest, HalfDuplexReadsEchoBeforeAck) {
  options_.halfduplex = true;
  peer_ = std::thread([&] {
    for (const FlashFrame& f : frames_) {
      const Bytes got = take(kFrameSize);
      put(got);  // the echo, which looks like an ack would if compared too early
      put(ack_of(f));
    }
  });
  EXPECT_EQ(send_all(*tty_, frames_, options_), 0);
}

TEST_F(SendTest, BadAckStopsAtOnce) {
  peer_ = std::thread([&] {
    take(kFrameSize);
    put(ack_of(frames_[0]));
    take(kFrameSize);
    Bytes bad = ack_of(frames_[1]);
    bad[31] ^= 0x80;
    put(bad);
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_all(*tty_, frames_, options_), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "(bad ack)\n");
  peer_.join();
  EXPECT_EQ(pending_to_device(), 0);  // the third frame never went out
}

TEST_F(SendTest, RetryResendsTheSameFrame) {
  options_.retry = true;
  options_.extraverbose = true;
  options_.verbose = true;
  std::vector<Bytes> seen;
  peer_ = std::thread([&] {
    for (int attempt = 0; attempt < 3; ++attempt) {
      seen.push_back(take(kFrameSize));
      put(attempt < 2 ? Bytes(kAckSize, 0) : ack_of(frames_[0]));
    }
  });
  const std::vector<FlashFrame> one = {frames_[0]};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_all(*tty_, one, options_), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "done!\n");
  peer_.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], wire(frames_[0]));
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);

  // One trace line per attempt: number, frame and expected ack, received ack.
  const auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string frame_hex = upper(test::hex_of(wire(frames_[0])));
  const std::string want_hex = test::hex_of(ack_of(frames_[0]));
  const std::string got_hex = upper(want_hex);
  const std::string zero_hex(64, '0');
  const std::string head = "0.[adr:00004000, data:" + frame_hex + ", ack:" + want_hex + "] {";
  EXPECT_EQ(out, head + zero_hex + "}\n" + head + zero_hex + "}\n" + head + got_hex + "}\n");
}

TEST_F(SendTest, VerboseShowsFrameNumbers) {
  options_.verbose = true;
  peer_ = std::thread([&] {
    for (const FlashFrame& f : frames_) {
      take(kFrameSize);
      put(ack_of(f));
    }
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_all(*tty_, frames_, options_), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0.1.2.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "done!\n");
}

// The frame a device decodes from the bytes it received.
FlashFrame from_wire(const Bytes& b) {
  FlashFrame f{};
  std::memcpy(f.digest, b.data(), sizeof f.digest);
  for (int i = 0; i < 4; ++i) {
    f.seq |= uint32_t(b[32 + i]) << (8 * i);
    f.adr |= uint32_t(b[36 + i]) << (8 * i);
  }
  std::memcpy(f.data, b.data() + 40, sizeof f.data);
  return f;
}

TEST_F(SendTest, CorruptionFollowsTheGeneratorDraws) {
  // Replay the unseeded generator to know which transmissions get damaged:
  // the first draw of an attempt damages the frame, the second the received
  // ack. Either makes the comparison fail, and --retry sends the frame again.
  struct Attempt {
    size_t frame;
    bool frame_hit, ack_hit;
  };
  std::vector<Attempt> plan;
  srand(1);
  for (size_t i = 0; i < frames_.size();) {
    const bool frame_hit = rand() % 3 == 0;
    const bool ack_hit = rand() % 3 == 0;
    plan.push_back({i, frame_hit, ack_hit});
    if (!frame_hit && !ack_hit) ++i;
  }
  const auto hits = [&](auto member) {
    return std::count_if(plan.begin(), plan.end(), [&](const Attempt& a) { return a.*member; });
  };
  ASSERT_GT(hits(&Attempt::frame_hit), 0);  // the sequence exercises both kinds
  ASSERT_GT(hits(&Attempt::ack_hit), 0);

  options_.corrupt = true;
  options_.retry = true;
  std::vector<Bytes> seen;
  peer_ = std::thread([&] {
    for (size_t i = 0; i < plan.size(); ++i) {
      seen.push_back(take(kFrameSize));
      if (seen.back().size() != kFrameSize) break;
      put(ack_of(from_wire(seen.back())));  // acks what actually arrived
    }
  });
  srand(1);
  EXPECT_EQ(send_all(*tty_, frames_, options_), 0);
  peer_.join();
  ASSERT_EQ(seen.size(), plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    Bytes want = wire(frames_[plan[i].frame]);
    if (plan[i].frame_hit) want[0] ^= 1;
    EXPECT_EQ(seen[i], want) << "attempt " << i;
  }
  EXPECT_EQ(pending_to_device(), 0);
}

TEST_F(SendTest, LineLostMidAckIsReported) {
  peer_ = std::thread([&] {
    take(kFrameSize);
    const Bytes ack = ack_of(frames_[0]);
    put(Bytes(ack.begin(), ack.begin() + 10));
    wait_until_consumed();
    close_master();
  });
  EXPECT_EQ(send_all(*tty_, frames_, options_), kLinkLost);
  EXPECT_EQ(tty_->received(), 10u);
  EXPECT_NE(tty_->error().find(path_ + ": "), std::string::npos);
}

TEST_F(SendTest, ListenCopiesUntilTheLineGoes) {
  peer_ = std::thread([&] {
    put("hello\n");
    wait_until_consumed();
    close_master();
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(listen_loop(*tty_), kLinkLost);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello\n");
}

// ---- Progress line ----

struct ProgressCase {
  size_t done, total;
  double elapsed;
  const char* line;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.line; }

class ProgressLineTest : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressLineTest, Formats) {
  const ProgressCase& c = GetParam();
  EXPECT_EQ(progress_line(c.done, c.total, c.elapsed), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgressLineTest,
    testing::Values(
        ProgressCase{0, 67, 0.0, "flashing 0/67 frames, 0/67 KiB, 0.0 KiB/s, --:-- left"},
        ProgressCase{0, 67, 3.0, "flashing 0/67 frames, 0/67 KiB, 0.0 KiB/s, --:-- left"},
        ProgressCase{12, 67, 1.1, "flashing 12/67 frames, 12/67 KiB, 10.9 KiB/s, 0:06 left"},
        ProgressCase{67, 67, 6.1, "flashing 67/67 frames, 67/67 KiB, 11.0 KiB/s, 0:00 left"},
        ProgressCase{1, 267, 100.0, "flashing 1/267 frames, 1/267 KiB, 0.0 KiB/s, 7:23:20 left"},
        ProgressCase{10, 70, 1.0, "flashing 10/70 frames, 10/70 KiB, 10.0 KiB/s, 0:06 left"}));

// What a display of 3 frames writes after its first line when `use` has
// driven it and it has gone; empty (and a failure) when the first line is not
// there.
std::string drawn_after_the_first_line(const std::function<void(Progress&)>& use) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return "";
  {
    Progress p(out, 3);
    use(p);
  }
  fclose(out);
  const std::string text(buf, len);
  free(buf);
  const std::string first = "\n\rflashing 0/3 frames, 0/3 KiB, 0.0 KiB/s, --:-- left\033[K";
  EXPECT_TRUE(text.starts_with(first)) << text;
  return text.starts_with(first) ? text.substr(first.size()) : "";
}

TEST(Progress, DrawsInPlaceAndClearsBehindItself) {
  const std::string rest = drawn_after_the_first_line([](Progress& p) {
    p.update(1);  // within the redraw interval: not drawn
    p.update(3);  // the last frame is always drawn
    p.clear();
    p.clear();  // nothing left to clear
  });
  EXPECT_TRUE(rest.starts_with("\rflashing 3/3 frames, 3/3 KiB, ")) << rest;
  EXPECT_TRUE(rest.ends_with(" left\033[K\r\033[K")) << rest;
  EXPECT_EQ(rest.find("1/3"), std::string::npos);
}

TEST(Progress, ClosingLine) {
  EXPECT_EQ(closing_line("flashed", 67, 67, 6.21), "flashed 67/67 frames, 67 KiB in 6.2 s");
  EXPECT_EQ(closing_line("bad-ack", 0, 3, 0.04), "bad-ack 0/3 frames, 0 KiB in 0.0 s");
  EXPECT_EQ(closing_line("hung-up", 12, 267, 125.0), "hung-up 12/267 frames, 12 KiB in 125.0 s");
}

// The closing line takes the progress line's place and stays: nothing erases
// it afterwards, and a null stream shows nothing at all.
TEST(Progress, FinishKeepsTheClosingLine) {
  const std::string rest = drawn_after_the_first_line([](Progress& p) {
    p.finish("bad-ack", 1);
    p.clear();
  });
  Progress silent(nullptr, 3);
  silent.finish("flashed", 3);  // nothing to write to, nothing written
  EXPECT_TRUE(rest.starts_with("\rbad-ack 1/3 frames, 1 KiB in 0.")) << rest;
  EXPECT_TRUE(rest.ends_with(" s\033[K\n")) << rest;
}

}  // namespace
