// The reset pulse and the read deadline of the tty: the modem-control calls
// are seen through an ioctl of the test's own, which a pty (refusing them)
// cannot show otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "flasher/port.h"
#include "flasher/serial.h"
#include "imagelib/sys/fd.h"
#include "tests/support/modem_calls.h"
#include "tests/support/pty_line.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using modem_calls::Clock;

class ModemTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::open_pty_line(master_, path_, tty_)); }
  void put(const std::string& s) {
    ASSERT_EQ(write(master_.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

  UniqueFd master_;
  std::string path_;
  std::optional<Tty> tty_;
};

TEST_F(ModemTest, PulseSetsTheLineThenClearsItAfterTheHold) {
  struct Case {
    ModemLine line;
    int bits;
  };
  for (const Case c : {Case{ModemLine::kDtr, TIOCM_DTR}, Case{ModemLine::kRts, TIOCM_RTS}}) {
    SCOPED_TRACE(c.bits);
    modem_calls::reset(0);
    EXPECT_TRUE(tty_->pulse(c.line, kResetPulseMs));
    ASSERT_EQ(modem_calls::seen().size(), 2u);
    EXPECT_EQ(modem_calls::seen()[0].request, static_cast<unsigned long>(TIOCMBIS));
    EXPECT_EQ(modem_calls::seen()[0].bits, c.bits);
    EXPECT_EQ(modem_calls::seen()[1].request, static_cast<unsigned long>(TIOCMBIC));
    EXPECT_EQ(modem_calls::seen()[1].bits, c.bits);
    const auto held = modem_calls::seen()[1].at - modem_calls::seen()[0].at;
    EXPECT_GE(held, 100ms);
    EXPECT_LT(held, 5s);  // only that it did not hang
  }
  modem_calls::reset(0);
  EXPECT_TRUE(tty_->pulse(ModemLine::kNone, kResetPulseMs));
  EXPECT_TRUE(modem_calls::seen().empty());
}

// A refused set is not followed by a clear, and the caller learns why.
TEST_F(ModemTest, RefusedPulseTouchesNothingMore) {
  modem_calls::reset(ENOTTY);
  errno = 0;
  EXPECT_FALSE(tty_->pulse(ModemLine::kDtr, kResetPulseMs));
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(modem_calls::seen().size(), 1u);
}

// The pulse comes first; a refusal gives one warning naming the device and
// the conversation goes on.
TEST_F(ModemTest, EnterRescuePulsesFirstAndGoesOnWhenRefused) {
  for (const int refusal : {0, EINVAL}) {
    SCOPED_TRACE(refusal);
    modem_calls::reset(refusal);
    put("Bldr |oops?|escue");
    LineOptions options;
    options.reset = ModemLine::kRts;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool entered = enter_rescue(*tty_, options);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(entered);
    EXPECT_EQ(err, refusal == 0 ? ""
                                : path_ + ": cannot drive RTS: " + strerror(EINVAL) +
                                      "; going on without a reset\n");
    EXPECT_EQ(modem_calls::seen().size(), refusal == 0 ? 2u : 1u);
    char r = 0;
    EXPECT_EQ(read(master_.get(), &r, 1), 1);
    EXPECT_EQ(r, 'r');
  }
}

// With a deadline a read that gets nothing fails once it has passed, as a
// lost line does, and says so; bytes that came in time are kept count of.
TEST_F(ModemTest, DeadlineEndsAReadThatGetsNothing) {
  put("ab");
  tty_->set_deadline(Clock::now() + 200ms, 7);
  uint8_t buf[4];
  const auto before = Clock::now();
  EXPECT_FALSE(tty_->read_exact(buf, sizeof buf));
  EXPECT_LT(Clock::now() - before, 5s);  // only that it did not hang
  EXPECT_TRUE(tty_->timed_out());
  EXPECT_FALSE(tty_->stalled());
  EXPECT_EQ(tty_->received(), 2u);
  EXPECT_EQ(tty_->error(), path_ + ": no answer within 7 s");

  // Without one, the read waits as long as it takes.
  tty_->clear_deadline();
  put("cdef");
  EXPECT_TRUE(tty_->read_exact(buf, sizeof buf));
  EXPECT_EQ(std::string(buf, buf + 4), "cdef");
}

}  // namespace
