#include "tests/ravletsim/ravlet_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imagelib/sys/fd.h"

namespace ravlet_test {
namespace {

constexpr char kMarker[] = "RAVLET_TEST_PRELOADED";
// A conversation takes milliseconds; this only keeps a hung child from hanging the suite.
constexpr int kHangGuardMs = 120 * 1000;

// libusb must be loaded after umockdev's preload library for the testbed to
// be seen, so the binary starts again with it in front, before main.
__attribute__((constructor)) void run_under_preload(int, char** argv, char**) {
  if (getenv(kMarker)) return;
  setenv(kMarker, "1", 1);
  setenv("LD_PRELOAD", ravletsim::preload_environment(getenv("LD_PRELOAD")).c_str(), 1);
  setenv("ASAN_OPTIONS", ravletsim::asan_environment(getenv("ASAN_OPTIONS")).c_str(), 1);
  execv("/proc/self/exe", argv);
  fprintf(stderr, "ravlet tests: cannot restart under the umockdev preload: %s\n", strerror(errno));
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

[[noreturn]] void child(const std::function<int(std::string&)>& body, int slave,
                        const std::string& home, int err_fd, int result_fd) {
  setsid();
  // The terminal becomes the new session's own. The ioctl goes to the kernel
  // directly: umockdev's preload answers it with ENOTTY.
  if (slave >= 0 && syscall(SYS_ioctl, slave, TIOCSCTTY, 0) != 0) {
    dprintf(err_fd, "cannot take the terminal: %s\n", strerror(errno));
    _exit(120);
  }
  if (slave >= 0) close(slave);
  const int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  dup2(err_fd, 2);
  setenv("HOME", home.c_str(), 1);
  std::string out;
  const int result = body(out);
  fflush(stderr);
  (void)write_all(result_fd, &result, sizeof result);
  (void)write_all(result_fd, out.data(), out.size());
  _exit(0);
}

}  // namespace

std::string fixture_path(const std::string& file) {
  return std::string(FIXTURES_DIR) + "/ravlet/" + file;
}

ravletsim::KeyConfig fixture_key(const std::string& name, const std::string& pin) {
  ravletsim::KeyConfig key;
  key.key_pem = fixture_path(name + ".pem");
  key.pin = pin;
  return key;
}

namespace {

enum Op : uint8_t { kLog, kClearLog, kIssueToken, kTokenId, kRegisterAnswer, kModulus, kBound };

std::string bytes_text(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string answer(ravletsim::Testbed& bed, uint8_t op, size_t key) {
  if (key >= bed.size()) return {};
  switch (op) {
    case kLog: {
      std::string text;
      for (const std::string& line : bed.log(key)) text += line + "\n";
      return text;
    }
    case kClearLog:
      bed.clear_log(key);
      return {};
    case kIssueToken: {
      const auto token = bed.issue_token(key);
      return bytes_text(token.data(), token.size());
    }
    case kTokenId: {
      const auto id = bed.token_id(key);
      return bytes_text(id.data(), id.size());
    }
    case kRegisterAnswer: {
      const ravletsim::Bytes b = bed.register_answer(key);
      return bytes_text(b.data(), b.size());
    }
    case kModulus: {
      const ravletsim::Bytes b = bed.modulus(key);
      return bytes_text(b.data(), b.size());
    }
    case kBound:
      return bed.driver_bound(key) ? "1" : "0";
  }
  return {};
}

constexpr size_t kMessageMax = 64 * 1024;

// The server: makes the testbed, says "+" and its directory (or "-" and why),
// then answers requests until the test closes its end.
[[noreturn]] void serve(const std::vector<ravletsim::KeyConfig>& keys, int sock) {
  std::string error;
  auto bed = ravletsim::Testbed::create(keys, error);
  const std::string hello = bed ? "+" + bed->root() : "-" + error;
  send(sock, hello.data(), hello.size(), 0);
  if (!bed) _exit(1);
  for (;;) {
    uint8_t request[5];
    const ssize_t n = recv(sock, request, sizeof request, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof request) break;
    uint32_t key = 0;
    memcpy(&key, request + 1, sizeof key);
    const std::string reply = answer(*bed, request[0], key);
    send(sock, reply.data(), std::min(reply.size(), kMessageMax), 0);
  }
  bed.reset();
  _exit(0);
}

std::string receive(int sock) {
  std::string buf(kMessageMax, '\0');
  ssize_t n;
  do {
    n = recv(sock, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

}  // namespace

std::unique_ptr<Keys> plug_in(const std::vector<ravletsim::KeyConfig>& keys) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair: " << strerror(errno);
    return nullptr;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    serve(keys, pair[1]);
  }
  close(pair[1]);
  std::unique_ptr<Keys> k(new Keys());
  k->socket_.reset(pair[0]);
  k->server_ = pid;
  const std::string hello = receive(k->socket_.get());
  if (hello.empty() || hello[0] != '+') {
    ADD_FAILURE() << "no testbed: " << (hello.empty() ? "the server died" : hello.substr(1));
    return nullptr;
  }
  // The children that talk to the keys find the testbed here.
  setenv("UMOCKDEV_DIR", hello.substr(1).c_str(), 1);
  return k;
}

Keys::~Keys() {
  unsetenv("UMOCKDEV_DIR");
  socket_.reset();
  if (server_ > 0) {
    int status = 0;
    while (waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string Keys::ask(uint8_t op, size_t key) const {
  uint8_t request[5] = {op};
  const uint32_t k = static_cast<uint32_t>(key);
  memcpy(request + 1, &k, sizeof k);
  if (send(socket_.get(), request, sizeof request, 0) != sizeof request) {
    ADD_FAILURE() << "the key server is gone";
    return {};
  }
  return receive(socket_.get());
}

std::vector<std::string> Keys::log(size_t key) const {
  std::vector<std::string> lines;
  const std::string text = ask(kLog, key);
  for (size_t at = 0; at < text.size();) {
    // A log cut at the message limit ends without a newline.
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

void Keys::clear_log(size_t key) { ask(kClearLog, key); }

template <size_t N>
std::array<uint8_t, N> fixed(const std::string& s) {
  std::array<uint8_t, N> a{};
  EXPECT_EQ(s.size(), N);
  memcpy(a.data(), s.data(), std::min(N, s.size()));
  return a;
}

std::array<uint8_t, 16> Keys::issue_token(size_t key) { return fixed<16>(ask(kIssueToken, key)); }
std::array<uint8_t, 32> Keys::token_id(size_t key) const { return fixed<32>(ask(kTokenId, key)); }

ravletsim::Bytes Keys::register_answer(size_t key) const {
  const std::string s = ask(kRegisterAnswer, key);
  return ravletsim::Bytes(s.begin(), s.end());
}

ravletsim::Bytes Keys::modulus(size_t key) const {
  const std::string s = ask(kModulus, key);
  return ravletsim::Bytes(s.begin(), s.end());
}

bool Keys::driver_bound(size_t key) const { return ask(kBound, key) == "1"; }

Outcome run_child(const std::function<int(std::string& out)>& body, const Terminal& terminal,
                  const std::string& home) {
  Outcome outcome;
  UniqueFd master, slave;
  if (terminal.present) {
    master = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
      return outcome;
    }
    // Held open here too, so that the master does not hang up before the child has it.
    slave = UniqueFd(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) {
      ADD_FAILURE() << "cannot open the pseudo-terminal: " << strerror(errno);
      return outcome;
    }
  }
  int err_pipe[2], result_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(result_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return outcome;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(err_pipe[0]);
    close(result_pipe[0]);
    master.reset();
    child(body, slave.get(), home, err_pipe[1], result_pipe[1]);
  }
  close(err_pipe[1]);
  close(result_pipe[1]);
  UniqueFd err(err_pipe[0]), result(result_pipe[0]);

  std::string tty_text, result_bytes;
  size_t typed = 0;
  for (;;) {
    pollfd fds[3] = {{err.get(), POLLIN, 0}, {result.get(), POLLIN, 0}, {master.get(), POLLIN, 0}};
    const nfds_t n = master.valid() ? 3 : 2;
    if (!err.valid() && !result.valid()) break;
    const int ready = poll(fds, n, kHangGuardMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "the child hangs; its standard error so far:\n" << outcome.err;
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    auto take = [&](UniqueFd& fd, short revents, std::string& into) {
      if (!fd.valid() || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd.reset();
      }
    };
    take(err, fds[0].revents, outcome.err);
    take(result, fds[1].revents, result_bytes);
    if (master.valid()) {
      take(master, fds[2].revents, tty_text);
      const size_t prompts = count(tty_text, terminal.prompt);
      if (master.valid() && prompts > typed) {
        // Each prompt gets the next line; once they are used up, an end of file (^D).
        const std::string line =
            typed < terminal.typed.size() ? terminal.typed[typed] + "\n" : std::string("\x04");
        (void)write_all(master.get(), line.data(), line.size());
        ++typed;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.prompts = static_cast<int>(count(tty_text, terminal.prompt));
  outcome.terminal = tty_text;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && result_bytes.size() >= sizeof(int)) {
    outcome.finished = true;
    memcpy(&outcome.result, result_bytes.data(), sizeof(int));
    outcome.out = result_bytes.substr(sizeof(int));
  } else if (WIFSIGNALED(status)) {
    outcome.err += "(the child died of signal " + std::to_string(WTERMSIG(status)) + ")\n";
  } else {
    outcome.err += "(the child ended with status " + std::to_string(WEXITSTATUS(status)) + ")\n";
  }
  return outcome;
}

}  // namespace ravlet_test
