#include "tests/ravletsim/ravlet_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/bootsim/fd.h"

namespace ravlet_test {
namespace {

constexpr char kPrompt[] = "Ravlet PIN: ";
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

void write_all(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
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
  write_all(result_fd, &result, sizeof result);
  write_all(result_fd, out.data(), out.size());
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

std::unique_ptr<ravletsim::Testbed> plug_in(const std::vector<ravletsim::KeyConfig>& keys) {
  std::string error;
  auto bed = ravletsim::Testbed::create(keys, error);
  EXPECT_TRUE(bed) << error;
  return bed;
}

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
      const size_t prompts = count(tty_text, kPrompt);
      if (master.valid() && prompts > typed) {
        // Each prompt gets the next line; once they are used up, an end of file (^D).
        const std::string line =
            typed < terminal.typed.size() ? terminal.typed[typed] + "\n" : std::string("\x04");
        write_all(master.get(), line.data(), line.size());
        ++typed;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.prompts = static_cast<int>(count(tty_text, kPrompt));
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
