// Reading the PIN: from the controlling terminal only, without echo, with the
// terminal's settings given back, and no PIN when none was typed.

#include "imagelib/ravlet/ravlet_pin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using ravlet::PinRead;

// What a child that read the PIN reports back through its exit status:
// the outcome, the PIN length, whether the PIN matched and echo came back.
struct Outcome {
  PinRead read;
  std::string pin;
  bool echo_restored;
  std::string terminal_output;
};

// Reads what the terminal shows until it has been quiet for quiet_ms.
std::string drain(int master, int quiet_ms) {
  std::string out;
  char buf[512];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs read_pin in a child whose controlling terminal is a fresh
// pseudo-terminal, types `typed` into it once the prompt is out, and
// collects what the terminal showed.
Outcome read_through_pty(const std::string& typed) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const std::string slave_name = ptsname(master);
  int results[2];
  EXPECT_EQ(pipe(results), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(results[0]);
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) _exit(90);
    uint8_t pin[ravlet::kPinMax];
    size_t len = 0;
    const PinRead r = ravlet::read_pin("Ravlet PIN: ", pin, &len);
    termios t;
    tcgetattr(slave, &t);
    const uint8_t head[3] = {static_cast<uint8_t>(r), static_cast<uint8_t>(len),
                             static_cast<uint8_t>((t.c_lflag & ECHO) != 0)};
    if (write(results[1], head, 3) != 3 || (len > 0 && write(results[1], pin, len) < 0)) _exit(91);
    _exit(0);
  }
  close(results[1]);
  // The PIN is typed once the prompt is out, which is when echo is off.
  std::string shown;
  char buf[512];
  while (shown.find("Ravlet PIN: ") == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  Outcome o{};
  uint8_t head[3] = {};
  EXPECT_EQ(read(results[0], head, 3), 3);
  o.read = static_cast<PinRead>(head[0]);
  o.echo_restored = head[2] != 0;
  char pin[256];
  const ssize_t n = head[1] ? read(results[0], pin, head[1]) : 0;
  if (n > 0) o.pin.assign(pin, static_cast<size_t>(n));
  shown += drain(master, 50);
  o.terminal_output = shown;
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(results[0]);
  close(master);
  return o;
}

TEST(RavletPin, ReadFromTheTerminalWithoutEcho) {
  const struct {
    std::string typed;
    PinRead read;
    std::string pin;
  } cases[] = {
      {"123456\n", PinRead::kRead, "123456"},
      {"\n", PinRead::kRead, ""},
      {"a b\tc\n", PinRead::kRead, "a b\tc"},
      {std::string(255, '7') + "\n", PinRead::kRead, std::string(255, '7')},
      {std::string(256, '7') + "\n", PinRead::kTooLong, ""},
      {"\x04", PinRead::kEndOfInput, ""},        // end of file at once
      {"12\x04\x04", PinRead::kEndOfInput, ""},  // a line never ended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.substr(0, 16));
    const Outcome o = read_through_pty(c.typed);
    EXPECT_EQ(o.read, c.read);
    EXPECT_EQ(o.pin, c.pin);
    EXPECT_TRUE(o.echo_restored);
    EXPECT_NE(o.terminal_output.find("Ravlet PIN: "), std::string::npos);
    // Nothing typed shows up on the terminal.
    if (c.typed.size() > 1) {
      EXPECT_EQ(o.terminal_output.find(c.typed.substr(0, 2)), std::string::npos)
          << o.terminal_output;
    }
  }
}

// Without a controlling terminal nothing is read, also not from standard input.
TEST(RavletPin, NoTerminalNoPin) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(write(in[1], "123456\n", 7), 7);
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    dup2(in[0], 0);
    uint8_t pin[ravlet::kPinMax];
    size_t len = 99;
    const PinRead r = ravlet::read_pin("Ravlet PIN: ", pin, &len);
    _exit(r == PinRead::kNoTerminal && len == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(in[0]);
  close(in[1]);
}

}  // namespace
