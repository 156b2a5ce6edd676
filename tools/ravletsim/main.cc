// ravletsim: runs a command with a simulated ravlet (the USB security key)
// plugged in, so that signing with the key can be tried without hardware.
// The command sees the key through umockdev's preload library and libusb.

#include <getopt.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/sys/stdfds.h"
#include "testbed.h"

extern char** environ;

namespace {

constexpr int kUsageError = 2;
constexpr int kNoKey = 1;

constexpr char kUsage[] =
    "usage: %s [--key KEY.pem] [--pin PIN] [--bulk] [--touches N] [--log] -- COMMAND [ARGS...]\n"
    "Runs COMMAND with a simulated ravlet (USB security key) plugged in.\n"
    "  --key KEY.pem  the RSA-2048 private key the ravlet holds (default: a fresh one)\n"
    "  --pin PIN      the PIN it accepts (default: 123456)\n"
    "  --bulk         an unbound 1050:0200 that talks bulk frames (default: a\n"
    "                 1050:0211 held by a kernel driver, talking HID reports)\n"
    "  --touches N    answer \"waiting for a touch\" N times before each signature\n"
    "  --log          print the commands the ravlet received when COMMAND ends\n"
    "  --help         this text\n"
    "Exit status: COMMAND's (128 + the signal when one ended it); 1 when the ravlet cannot\n"
    "be made; 2 for a bad command line; 127 when COMMAND cannot be started.\n";

struct Options {
  ravletsim::KeyConfig key;
  bool log = false;
  char** command = nullptr;
};

// 0 to go on, or the status to exit with.
int parse(int argc, char** argv, Options& o) {
  static const option longs[] = {{"key", required_argument, nullptr, 'k'},
                                 {"pin", required_argument, nullptr, 'p'},
                                 {"bulk", no_argument, nullptr, 'b'},
                                 {"touches", required_argument, nullptr, 't'},
                                 {"log", no_argument, nullptr, 'l'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  for (;;) {
    const int c = getopt_long(argc, argv, "+", longs, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'k':
        o.key.key_pem = optarg;
        break;
      case 'p':
        o.key.pin = optarg;
        break;
      case 'b':
        o.key.bulk = true;
        break;
      case 't': {
        char* end = nullptr;
        errno = 0;
        const long n = strtol(optarg, &end, 10);
        if (errno || end == optarg || *end || n < 0 || n > 1000000) {
          fprintf(stderr, "%s: --touches wants a count, not '%s'\n", argv[0], optarg);
          return kUsageError;
        }
        o.key.touches = static_cast<int>(n);
        break;
      }
      case 'l':
        o.log = true;
        break;
      case 'h':
        printf(kUsage, argv[0]);
        return -1;
      default:
        fprintf(stderr, kUsage, argv[0]);
        return kUsageError;
    }
  }
  if (optind >= argc) {
    fprintf(stderr, kUsage, argv[0]);
    return kUsageError;
  }
  o.command = argv + optind;
  return 0;
}

// Like system(): a ^C or ^\ on the terminal reaches the command, which ends
// as it likes, and a SIGTERM or SIGHUP sent to ravletsim is passed on to it;
// either way ravletsim lives to unplug the key and remove the testbed. The
// signals are taken by sigwaitinfo, so they are blocked in every thread,
// which is why this comes before the testbed starts its worker thread.
sigset_t watched_signals() {
  static constexpr int kIgnored[] = {SIGINT, SIGQUIT};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int sig : kIgnored) sigaction(sig, &ignore, nullptr);
  sigset_t watched;
  sigemptyset(&watched);
  for (const int sig : {SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&watched, sig);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  return watched;
}

// The command with default signal handling and nothing blocked.
bool spawn(char** command, pid_t& pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigemptyset(&none);
  for (const int sig : {SIGINT, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int spawned = posix_spawnp(&pid, command[0], nullptr, &attr, command, environ);
  posix_spawnattr_destroy(&attr);
  errno = spawned;
  return spawned == 0;
}

// Waits for the command, passing SIGTERM and SIGHUP on; its wait status.
int wait_for(pid_t pid, const sigset_t& watched) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return status;
    const int sig = sigwaitinfo(&watched, nullptr);
    if (sig == SIGTERM || sig == SIGHUP) kill(pid, sig);
  }
}

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kNoKey;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ensure_std_fds()) return kNoKey;
  Options options;
  if (const int status = parse(argc, argv, options)) return status < 0 ? 0 : status;

  const sigset_t watched = watched_signals();
  std::string error;
  auto bed = ravletsim::Testbed::create({options.key}, error);
  if (!bed) {
    fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return kNoKey;
  }
  // The testbed has set UMOCKDEV_DIR; the command also needs the preload.
  setenv("LD_PRELOAD", ravletsim::preload_environment(getenv("LD_PRELOAD")).c_str(), 1);
  setenv("ASAN_OPTIONS", ravletsim::asan_environment(getenv("ASAN_OPTIONS")).c_str(), 1);

  // posix_spawn, not fork: the testbed's worker thread is running.
  pid_t pid = 0;
  if (!spawn(options.command, pid)) {
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], options.command[0], strerror(errno));
    return 127;
  }
  const int wait_status = wait_for(pid, watched);
  if (options.log) {
    for (const std::string& line : bed->log(0)) fprintf(stderr, "ravletsim: %s\n", line.c_str());
  }
  return status_of(wait_status);
}
