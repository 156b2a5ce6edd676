#include "flasher/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "flasher/progress.h"
#include "flasher/tty_restore.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Output of the parent: a reader that went away loses it, nothing more.
void put(int fd, const std::string& text) {
  if (!text.empty()) (void)write_all(fd, text);
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  read_end = UniqueFd(p[0]);
  write_end = UniqueFd(p[1]);
  return true;
}

// The signal handler's end of the self-pipe.
volatile sig_atomic_t g_signal_write = -1;

void on_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (g_signal_write >= 0) (void)!write(g_signal_write, &byte, 1);
  errno = saved;
}

}  // namespace

Result result_of(int wait_status, bool stalled, bool interrupted) {
  if (WIFEXITED(wait_status)) {
    switch (WEXITSTATUS(wait_status)) {
      case 0:
        return Result::kDone;
      case 1:
        return Result::kBadAck;
      case 2:
        return stalled ? Result::kStalled : Result::kHungUp;
      default:
        return Result::kAborted;
    }
  }
  const int sig = WTERMSIG(wait_status);
  if (sig == SIGABRT) return Result::kAborted;
  if (interrupted || sig == SIGINT || sig == SIGTERM || sig == SIGHUP) return Result::kInterrupted;
  return Result::kKilled;
}

struct Workers::Slot {
  std::string path;
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
  LineRelay out_relay{""};
  LineRelay err_relay{""};
  Clock::time_point started;
  Clock::time_point began;    // the conversation, which the time-out counts from
  bool timed_out = false;     // ended by the time-out: SIGTERM sent
  Clock::time_point kill_at;  // then SIGKILL, if it has not gone by now
  bool killed = false;
  std::optional<Result> result;  // once finished, for the display
};

namespace {

// How long a timed-out child has to put its tty back before it is killed.
constexpr auto kTermGrace = std::chrono::seconds(2);

int ms_until(Clock::time_point at, Clock::time_point now) {
  if (at <= now) return 0;
  return static_cast<int>(
      std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(at - now).count(), INT_MAX));
}

}  // namespace

Workers::Workers(const std::vector<FlashFrame>& frames, size_t slots, bool show_progress,
                 DeviceRun run)
    : frames_(frames), run_(std::move(run)), slots_(slots) {
  counts_bytes_ = std::max<size_t>(1, slots) * sizeof(LinkCounts);
  void* shared =
      mmap(nullptr, counts_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared != MAP_FAILED) {
    counts_ = static_cast<LinkCounts*>(shared);
    for (size_t i = 0; i < slots; ++i) new (&counts_[i]) LinkCounts;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    signal_read_ = UniqueFd(p[0]);
    g_signal_write = p[1];
    catch_stop_signals(on_signal);
  }
  // A reader of the output that goes away must not end the parent while
  // the children flash: their lines are then dropped, the run goes on.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old_sigpipe_);
  show_display_ = show_progress && isatty(STDERR_FILENO);
}

Workers::~Workers() {
  clear_display();
  for (Slot& s : slots_) {
    if (s.pid > 0) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, nullptr, 0);
    }
  }
  // The children have gone; from here a signal ends the parent as usual.
  restore_tty_on_signals();
  sigaction(SIGPIPE, &old_sigpipe_, nullptr);
  if (g_signal_write >= 0) close(g_signal_write);
  g_signal_write = -1;
  if (counts_ != nullptr) munmap(counts_, counts_bytes_);
}

bool Workers::running(size_t slot) const { return slots_[slot].pid > 0; }

bool Workers::any_running() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.pid > 0; });
}

bool Workers::start(size_t slot, const std::string& path, int keep_fd) {
  Slot& s = slots_[slot];
  s.path = path;
  s.out_relay = LineRelay(path + ": ");
  s.err_relay = LineRelay(path + ": ");
  s.result.reset();
  LinkCounts* counts = counts_ != nullptr ? &counts_[slot] : nullptr;
  if (counts != nullptr) {
    counts->acked = 0;
    counts->resends = 0;
    counts->stalled = 0;
  }
  UniqueFd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return false;
  // Nothing buffered may reach the child's copy of the streams.
  fflush(stdout);
  fflush(stderr);
  // A signal between fork and the child's own handlers must not reach the
  // parent's pipe through the child.
  const sigset_t stop = stop_signal_set();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &stop, &before);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A parent killed outright cannot stop its children: they end with it,
    // their ttys put back, instead of going on alone. A parent already gone
    // before the request was made is seen through the new parent's id.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(EXIT_FAILURE);
    dup2(out_write.get(), STDOUT_FILENO);
    dup2(err_write.get(), STDERR_FILENO);
    // The child needs none of the parent's descriptors but the one it is
    // given: not its pipes, the other children's, the signal pipe, a report.
    if (keep_fd > 3) close_range(3, static_cast<unsigned>(keep_fd) - 1, 0);
    close_range(keep_fd >= 3 ? static_cast<unsigned>(keep_fd) + 1 : 3, ~0U, 0);
    g_signal_write = -1;
    // SIGPIPE stays ignored: the parent is the only reader of a child's
    // output, and if it has gone the child must live on until the SIGTERM
    // that its death sends, which puts the tty back.
    // SIGTERM is how the parent asks a child to end: it must work even when
    // the flasher was started with SIGTERM ignored.
    signal(SIGTERM, SIG_DFL);
    restore_tty_on_signals();
    // Nor may it be held back: by a mask the flasher was started with, or
    // by a run in this process whose summary is out.
    sigdelset(&before, SIGTERM);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    const int status = run_(path, frames_, counts);
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  }
  const int fork_error = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    errno = fork_error;
    return false;
  }
  s.pid = pid;
  s.out = std::move(out_read);
  s.err = std::move(err_read);
  s.started = Clock::now();
  s.began = s.started;
  s.timed_out = false;
  s.killed = false;
  return true;
}

void Workers::begin_conversation(size_t slot) { slots_[slot].began = Clock::now(); }

int Workers::enforce_timeouts() {
  if (timeout_seconds_ <= 0) return -1;
  const Clock::time_point now = Clock::now();
  int next = -1;
  const auto sooner = [&next](int ms) { next = next < 0 ? ms : std::min(next, ms); };
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (s.pid <= 0 || s.killed) continue;
    // Every frame is in: what follows (--listen) is not part of the flashing.
    if (!s.timed_out && counts_ != nullptr && counts_[i].acked == frames_.size()) continue;
    if (!s.timed_out) {
      const Clock::time_point due = s.began + std::chrono::seconds(timeout_seconds_);
      if (now < due) {
        sooner(ms_until(due, now));
        continue;
      }
      s.timed_out = true;
      s.kill_at = now + kTermGrace;
      kill(s.pid, SIGTERM);
    } else if (now >= s.kill_at) {
      s.killed = true;
      kill(s.pid, SIGKILL);
      continue;
    }
    sooner(ms_until(s.kill_at, now));
  }
  return next;
}

void Workers::watch_progress(ProgressWatch f, std::chrono::milliseconds interval) {
  progress_watch_ = std::move(f);
  progress_interval_ = interval;
}

int Workers::watch_due() {
  if (!progress_watch_ || !any_running()) return -1;
  const Clock::time_point now = Clock::now();
  if (now >= progress_due_) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].pid > 0 && counts_ != nullptr) progress_watch_(i, counts_[i].acked);
    }
    progress_due_ = now + progress_interval_;
  }
  return ms_until(progress_due_, now);
}

void Workers::interrupt() {
  // A second signal means now: no more time to restore the ttys.
  const int send = interrupted_ ? SIGKILL : SIGTERM;
  interrupted_ = true;
  for (const Slot& s : slots_) {
    if (s.pid > 0) kill(s.pid, send);
  }
}

void Workers::relay(Slot& s, bool is_err) {
  UniqueFd& fd = is_err ? s.err : s.out;
  LineRelay& relay = is_err ? s.err_relay : s.out_relay;
  char buf[4096];
  const ssize_t r = read(fd.get(), buf, sizeof buf);
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
  std::string text;
  if (r > 0) {
    relay.feed(buf, static_cast<size_t>(r), text);
  } else {
    relay.finish(text);
    fd.reset();
  }
  if (text.empty()) return;
  clear_display();
  put(is_err ? STDERR_FILENO : STDOUT_FILENO, text);
}

Workers::Finished Workers::reap(size_t index) {
  Slot& s = slots_[index];
  int status = 0;
  while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  s.pid = -1;
  const LinkCounts none;
  const LinkCounts& c = counts_ != nullptr ? counts_[index] : none;
  DeviceRecord r;
  r.path = s.path;
  r.result = result_of(status, c.stalled != 0, interrupted_);
  // Ended by the time-out, not by a result of its own.
  const bool timed_out = s.timed_out && WIFSIGNALED(status);
  if (timed_out) r.result = Result::kTimedOut;
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.frames_acked = c.acked;
  r.frames_total = frames_.size();
  r.resends = c.resends;
  r.seconds = seconds_since(s.started);
  r.last_diagnostic = timed_out ? "no answer within " + std::to_string(timeout_seconds_) + " s"
                                : s.err_relay.last_line();
  s.result = r.result;
  return {index, std::move(r)};
}

std::vector<Workers::Finished> Workers::wait(int extra_fd, bool& extra_ready) {
  extra_ready = false;
  std::vector<Finished> finished;
  std::vector<pollfd> fds;
  std::vector<std::pair<size_t, bool>> owner;  // slot and stream of each child descriptor
  fds.push_back({signal_read_.get(), POLLIN, 0});
  fds.push_back({extra_fd, POLLIN, 0});
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].out.valid()) {
      fds.push_back({slots_[i].out.get(), POLLIN, 0});
      owner.push_back({i, false});
    }
    if (slots_[i].err.valid()) {
      fds.push_back({slots_[i].err.get(), POLLIN, 0});
      owner.push_back({i, true});
    }
  }
  int timeout = show_display_ && any_running() ? display_.wait_ms(Clock::now()) : -1;
  for (const int time_left : {enforce_timeouts(), watch_due()}) {
    if (time_left >= 0) timeout = timeout < 0 ? time_left : std::min(timeout, time_left);
  }
  const int n = poll(fds.data(), fds.size(), timeout);
  if (n < 0 && errno != EINTR) return finished;
  if (n > 0) {
    if (fds[0].revents & POLLIN) {
      // Signals that come together (SIGHUP and SIGTERM from a closing
      // session) count as one; only a later one kills outright.
      unsigned char sigs[16];
      if (read(signal_read_.get(), sigs, sizeof sigs) > 0) interrupt();
    }
    extra_ready = extra_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    for (size_t k = 0; k < owner.size(); ++k) {
      if ((fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      relay(slots_[owner[k].first], owner[k].second);
    }
  }
  enforce_timeouts();
  // A child whose pipes are both closed has ended (or is about to).
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].pid > 0 && !slots_[i].out.valid() && !slots_[i].err.valid()) {
      finished.push_back(reap(i));
    }
  }
  draw_display(!finished.empty());
  return finished;
}

void Workers::draw_display(bool force) {
  if (!show_display_) return;
  const Clock::time_point now = Clock::now();
  // Also after a relayed line has taken the display away: lines that come
  // faster than the interval must not redraw it more often.
  if (!force && !display_.due(now)) return;
  std::vector<std::string> rows;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    std::string row = s.path + ": ";
    if (s.result) {
      row += result_text(*s.result);
    } else if (s.pid > 0 && counts_ != nullptr) {
      row += progress_line(counts_[i].acked, frames_.size(), seconds_since(s.started));
    }
    rows.push_back(std::move(row));
  }
  put(STDERR_FILENO, display_.draw(rows, terminal_size(STDERR_FILENO), now));
}

void Workers::clear_display() { put(STDERR_FILENO, display_.clear()); }
