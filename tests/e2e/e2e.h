#pragma once

// Helpers of the end-to-end tests: child processes with captured output and a
// time limit, a bootsim device on its own pty, per-test temporary files, and
// an independent reading of the HEX fixtures and frame layout to compare with.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "imagelib/sys/endian.h"
#include "imagelib/sys/fd.h"
#include "tests/support/test_util.h"

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: under the sanitizers both programs run several times slower.
constexpr auto kLimit = 20s;
constexpr size_t kFlashSize = 0x80000;
constexpr size_t kFrameSize = 1024;
constexpr size_t kDataSize = 984;

inline std::string fixture(const std::string& name) {
  return std::string(FIXTURES_DIR) + "/e2e/" + name;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using test::read_text;
using test::TempDir;

// How a child process ended, with everything it wrote.
struct Outcome {
  std::string out;
  std::string err;
  bool timed_out = false;
  bool exited = false;
  int code = -1;   // exit status when exited
  int signal = 0;  // the signal that ended it otherwise
};

inline bool exited_with(const Outcome& o, int code) { return o.exited && o.code == code; }
inline bool killed_by(const Outcome& o, int sig) { return !o.exited && o.signal == sig; }

// A child process with stdin from /dev/null and stdout/stderr on pipes that
// are drained while it runs (stderr goes to `stderr_fd` instead when one is
// given). Never outlives the test: the destructor kills it.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, int stderr_fd = -1) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd >= 0 ? stderr_fd : err[1], 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_fd_.reset(out[0]);
    err_fd_.reset(err[0]);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }

  // Collects output until stdout (stderr) contains `text`; false if the
  // limit passed or the child closed that stream first.
  bool wait_for_output(const std::string& text, Clock::duration limit = kLimit) {
    return wait_for(outcome_.out, out_fd_, text, limit);
  }
  bool wait_for_error(const std::string& text, Clock::duration limit = kLimit) {
    return wait_for(outcome_.err, err_fd_, text, limit);
  }
  pid_t pid() const { return pid_; }

  // Collects the rest of the output and the exit status; a child still
  // running after `limit` is killed and reported as timed out.
  Outcome finish(Clock::duration limit = kLimit) {
    if (pid_ <= 0) return outcome_;
    const auto until = Clock::now() + limit;
    while ((out_fd_.valid() || err_fd_.valid()) && Clock::now() < until) pump(until);
    int status = 0;
    while (!reaped_) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
      } else if (Clock::now() >= until) {
        outcome_.timed_out = true;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    outcome_.exited = WIFEXITED(status);
    outcome_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome_;
  }

 private:
  bool wait_for(const std::string& seen, const UniqueFd& fd, const std::string& text,
                Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (seen.find(text) == std::string::npos) {
      if (!fd.valid() || Clock::now() >= until) return false;
      pump(until);
    }
    return true;
  }

  // Waits for output on either pipe and appends it; closes a pipe at EOF.
  void pump(Clock::time_point until) {
    pollfd fds[2] = {{out_fd_.get(), POLLIN, 0}, {err_fd_.get(), POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const int n = poll(fds, 2, static_cast<int>(std::max<long>(left.count(), 0) + 1));
    if (n <= 0) return;
    drain(out_fd_, fds[0].revents, outcome_.out);
    drain(err_fd_, fds[1].revents, outcome_.err);
  }
  static void drain(UniqueFd& fd, short revents, std::string& into) {
    if (!fd.valid() || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[8192];
    const ssize_t r = read(fd.get(), buf, sizeof buf);
    if (r > 0) {
      into.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      fd.reset();
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  Outcome outcome_;
};

inline Outcome run(std::vector<std::string> argv, Clock::duration limit = kLimit) {
  Child child(std::move(argv));
  return child.finish(limit);
}

// A bootsim process serving one pty, with its record of what it received and
// its flash image in the test's temporary directory. `launcher`, when given,
// is the command that starts bootsim (its words come first).
class Device {
 public:
  explicit Device(std::vector<std::string> options, std::vector<std::string> launcher = {}) {
    const std::vector<std::string> own = {
        BOOTSIM_BIN, "--pty-path",       dir_.file("pty"), "--received", dir_.file("received"),
        "--flash",   dir_.file("flash"), "--timeout",      "30"};
    std::vector<std::string> argv = std::move(launcher);
    argv.insert(argv.end(), own.begin(), own.end());
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<Child>(std::move(argv));
    const auto until = Clock::now() + kLimit;
    // bootsim publishes the path by a rename: once there, it is whole.
    while (Clock::now() < until) {
      if (std::filesystem::exists(dir_.file("pty"))) {
        path_ = read_text(dir_.file("pty"));
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  // The slave's path; empty when bootsim did not come up.
  const std::string& path() const { return path_; }
  Child& child() { return *child_; }
  Outcome finish(Clock::duration limit = kLimit) { return child_->finish(limit); }
  std::vector<std::string> received() const { return lines_of(read_text(dir_.file("received"))); }
  std::string flash() const { return read_text(dir_.file("flash")); }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string path_;
};

// One run of the built flasher on `input` into a fresh bootsim that expects
// to take every frame: the flasher's outcome, the device's record and flash.
struct Flashed {
  Outcome flasher;
  std::vector<std::string> received;
  std::string flash;
};

inline Flashed flash_into_bootsim(const std::string& input,
                                  const std::vector<std::string>& flasher_options = {}) {
  Device device({});
  Flashed r;
  if (device.path().empty()) {
    ADD_FAILURE() << "bootsim did not come up";
    return r;
  }
  std::vector<std::string> argv = {FLASHER_BIN, "--input=" + input, "--device=" + device.path()};
  argv.insert(argv.end(), flasher_options.begin(), flasher_options.end());
  r.flasher = run(argv);
  const Outcome d = device.finish();
  EXPECT_TRUE(exited_with(d, 0)) << d.err;
  r.received = device.received();
  r.flash = device.flash();
  return r;
}

// A raw pseudo-terminal standing in for the user's screen: give screen() to
// a child as its stderr; a thread collects everything shown on it, so that
// a chatty child never blocks on a full terminal.
class Terminal {
 public:
  Terminal() {
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid() || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) return;
    screen_.reset(open(ptsname(master_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    tcgetattr(screen_.get(), &raw);
    cfmakeraw(&raw);
    tcsetattr(screen_.get(), TCSANOW, &raw);
    reader_ = std::thread([this] {
      for (char buf[4096];;) {  // EIO once every user of the screen has gone
        const ssize_t r = read(master_.get(), buf, sizeof buf);
        if (r <= 0) break;
        shown_.append(buf, static_cast<size_t>(r));
      }
    });
  }
  ~Terminal() {
    release();
    if (reader_.joinable()) reader_.join();
    master_.reset();
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return screen_.valid(); }
  int screen() const { return screen_.get(); }
  // Gives the screen a size (a new one has none).
  bool set_size(unsigned short columns, unsigned short rows = 24) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    return ioctl(screen_.get(), TIOCSWINSZ, &size) == 0;
  }
  // The test's own copy of the screen goes once the child has one.
  void release() { screen_.reset(); }
  // Everything shown, once the child has ended (and release() was called).
  std::string shown() {
    release();
    if (reader_.joinable()) reader_.join();
    return shown_;
  }

 private:
  UniqueFd master_;
  UniqueFd screen_;
  std::string shown_;
  std::thread reader_;
};

// The flash contents an Intel HEX file describes (data and extended segment
// records only), read independently of the library under test.
inline std::string flash_of_hex(const std::string& path) {
  std::string flash(kFlashSize, '\xFF');
  std::ifstream in(path);
  uint32_t segment = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 11 || line[0] != ':') continue;
    auto byte = [&](size_t i) { return std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16); };
    const unsigned long n = byte(0);
    const unsigned long offset = byte(1) << 8 | byte(2);
    const unsigned long type = byte(3);
    if (type == 2) segment = static_cast<uint32_t>((byte(4) << 8 | byte(5)) * 16 - 0x40000);
    if (type != 0) continue;
    for (unsigned long k = 0; k < n; ++k)
      flash.at(segment + offset + k) = static_cast<char>(byte(4 + k));
  }
  return flash;
}

using Digest = std::array<uint8_t, 32>;

inline Digest sha256(const uint8_t* data, size_t n) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data, n, d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// One frame as it goes out on the line: digest, seq, adr (little-endian),
// then the 984 flash bytes from adr.
struct Frame {
  uint32_t seq;
  uint32_t adr;
  std::array<uint8_t, kFrameSize> bytes;

  Frame(const std::string& flash, uint32_t seq_, uint32_t adr_) : seq(seq_), adr(adr_) {
    store_le32(bytes.data() + 32, seq);
    store_le32(bytes.data() + 36, adr);
    for (size_t i = 0; i < kDataSize; ++i) {
      bytes[40 + i] = adr + i < flash.size() ? static_cast<uint8_t>(flash[adr + i]) : 0xFF;
    }
    const Digest d = sha256(bytes.data() + 32, kFrameSize - 32);
    std::copy(d.begin(), d.end(), bytes.begin());
  }

  Digest ack() const {
    Digest a = sha256(bytes.data(), kFrameSize);
    for (uint8_t& b : a) b = b == 0 ? 1 : b;
    return a;
  }
};

inline std::string hex(const uint8_t* p, size_t n, bool upper) {
  std::string s = test::hex_of(p, n);
  if (upper) std::transform(s.begin(), s.end(), s.begin(), [](char c) { return toupper(c); });
  return s;
}

// bootsim's record line for a transmission.
inline std::string received_line(size_t transmission, const Frame& f, bool digest_ok,
                                 const std::string& suffix = "") {
  char buf[96];
  snprintf(buf, sizeof buf, "%zu seq=%08x adr=%08x digest=%s", transmission, f.seq, f.adr,
           digest_ok ? "ok" : "bad");
  return buf + suffix;
}

// A command line that runs `argv` under strace, the write() calls of each
// process recorded in a file of its own in `dir` (one shared file would
// split calls that overlap).
inline std::vector<std::string> traced_writes(const TempDir& dir, std::vector<std::string> argv) {
  std::vector<std::string> all = test::under_strace(
      {"-ff", "-e", "trace=write", "-e", "signal=none", "-o", dir.file("trace")});
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// The write() calls in those records that moved a whole frame at once.
inline size_t whole_frame_writes(const TempDir& dir) {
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

}  // namespace e2e
