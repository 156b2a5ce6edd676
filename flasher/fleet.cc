#include "flasher/fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include "flasher/progress.h"
#include "flasher/records.h"
#include "flasher/tty_restore.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/verbose.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFrameData = sizeof(FlashFrame::data);

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Output of the parent: a reader that went away loses it, nothing more.
void put(int fd, const std::string& text) { (void)write_all(fd, text); }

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

const char* result_word(int status, const LinkCounts& counts, bool interrupted) {
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0:
        return "done";
      case 1:
        return "bad-ack";
      case 2:
        return counts.stalled ? "stalled" : "hung-up";
      default:
        return "aborted";
    }
  }
  const int sig = WTERMSIG(status);
  if (sig == SIGABRT) return "aborted";
  if (interrupted || sig == SIGINT || sig == SIGTERM || sig == SIGHUP) return "interrupted";
  return "killed";
}

// A display row cut to the terminal's width (0: not known), on a whole
// character; the last column stays free, so it cannot wrap however the
// terminal counts.
std::string fit(std::string line, size_t width) {
  if (width > 0 && line.size() >= width) {
    size_t cut = width - 1;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

std::string fixed1(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", v);
  return text;
}

}  // namespace

std::vector<std::string> device_paths(const Settings& s) {
  std::vector<std::string> paths = {s.device};
  paths.insert(paths.end(), s.more_devices.begin(), s.more_devices.end());
  return paths;
}

bool fleet_run(const Settings& s) {
  return !s.more_devices.empty() || !s.report.empty() || s.station || !s.records.empty();
}

std::string device_usage_error(const Settings& s) {
  const std::vector<std::string> paths = device_paths(s);
  if (s.listen && paths.size() > 1) return "--listen works with one device only";
  if (s.listen && s.station) return "--listen does not work with --station";
  if (s.count > 0 && !s.station) return "--count works only with --station";
  struct Seen {
    const std::string* path;
    bool known;
    struct stat st;
    std::filesystem::path resolved;  // for a path that is not there yet
  };
  std::vector<Seen> seen;
  for (const std::string& p : paths) {
    Seen here{&p, false, {}, {}};
    here.known = stat(p.c_str(), &here.st) == 0;
    if (!here.known) {
      // A station slot before its board comes: the same place however it
      // is spelt or whichever linked directory leads there.
      std::error_code ec;
      here.resolved = std::filesystem::weakly_canonical(p, ec);
      if (ec) here.resolved = std::filesystem::path(p).lexically_normal();
    }
    for (const Seen& other : seen) {
      bool same = *other.path == p;
      if (!same && here.known && other.known) {
        // A device node is the device it names, whatever the path; another
        // file is itself.
        same = S_ISCHR(here.st.st_mode) && S_ISCHR(other.st.st_mode)
                   ? here.st.st_rdev == other.st.st_rdev
                   : here.st.st_dev == other.st.st_dev && here.st.st_ino == other.st.st_ino;
      }
      if (!same && !here.known && !other.known) same = here.resolved == other.resolved;
      if (same) return "'" + *other.path + "' and '" + p + "' are the same device";
    }
    seen.push_back(here);
  }
  return "";
}

size_t carried_bytes(const std::vector<FlashFrame>& frames, const Image& image) {
  const int64_t high = image.high;
  size_t total = 0;
  for (const FlashFrame& f : frames) {
    if (f.adr < high) total += static_cast<size_t>(std::min<int64_t>(high - f.adr, kFrameData));
  }
  return total;
}

void LineRelay::emit(std::string& out) {
  just_cut_ = partial_.size() >= kMaxLine;
  last_ = partial_;
  if (!last_.empty() && last_.back() == '\r') last_.pop_back();
  out += prefix_;
  out += partial_;
  out += '\n';
  partial_.clear();
}

void LineRelay::feed(const char* data, size_t n, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') {
      // A line that filled a piece was passed on with its newline already.
      if (just_cut_ && partial_.empty()) {
        just_cut_ = false;
        continue;
      }
      emit(out);
      continue;
    }
    partial_ += data[i];
    if (partial_.size() >= kMaxLine) emit(out);
  }
}

void LineRelay::finish(std::string& out) {
  if (!partial_.empty()) emit(out);
}

std::string summary_line(const DeviceRecord& d) { return d.path + ": " + outcome_text(d); }

std::string counted(size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string outcome_text(const DeviceRecord& d) {
  std::string line = d.result + " " + std::to_string(d.frames_acked) + "/" +
                     std::to_string(d.frames_total) + " frames, " + counted(d.resends, "resend") +
                     ", " + fixed1(d.seconds) + " s";
  // The child names its device in its own messages, as a single-device run
  // must; the summary has named it already.
  std::string_view diagnostic = d.last_diagnostic;
  const std::string own = d.path + ": ";
  if (diagnostic.substr(0, own.size()) == own) diagnostic.remove_prefix(own.size());
  if (d.result != "done" && !diagnostic.empty()) line += ": " + std::string(diagnostic);
  return line;
}

bool run_facts(const std::vector<FlashFrame>& frames, size_t image_bytes, RunFacts& facts,
               std::string& error) {
  facts.version = flasher_version();
  facts.input_path = settings.input;
  facts.frames = frames.size();
  facts.image_bytes = image_bytes;
  facts.started = iso8601_utc(std::chrono::system_clock::now());
  return hash_file(settings.input, facts.input_size, facts.input_sha256, error);
}

struct Workers::Slot {
  std::string path;
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
  LineRelay out_relay{""};
  LineRelay err_relay{""};
  Clock::time_point started;
  std::string result;  // once finished, for the display
};

Workers::Workers(const std::vector<FlashFrame>& frames, size_t slots, bool show_progress,
                 DeviceRun run)
    : frames_(frames), run_(run), slots_(slots) {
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
  display_ = show_progress && isatty(STDERR_FILENO);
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

bool Workers::start(size_t slot, const std::string& path) {
  Slot& s = slots_[slot];
  s.path = path;
  s.out_relay = LineRelay(path + ": ");
  s.err_relay = LineRelay(path + ": ");
  s.result.clear();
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
    // The child needs none of the parent's descriptors: its pipes, the other
    // children's, the signal pipe, a report.
    close_range(3, ~0U, 0);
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
    settings.device = path;
    const int status = run_(frames_, counts);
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
  return true;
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
  r.result = result_word(status, c, interrupted_);
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.frames_acked = c.acked;
  r.frames_total = frames_.size();
  r.resends = c.resends;
  r.seconds = seconds_since(s.started);
  r.last_diagnostic = s.err_relay.last_line();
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
  int timeout = -1;
  if (display_ && any_running()) {
    const auto due = last_draw_ + Progress::kRedrawInterval - Clock::now();
    timeout = static_cast<int>(
        std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(due).count()) + 1);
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
  if (!display_) return;
  const Clock::time_point now = Clock::now();
  // Also after a relayed line has taken the display away: lines that come
  // faster than the interval must not redraw it more often.
  if (!force && now - last_draw_ < Progress::kRedrawInterval) return;
  // A line that wrapped would take two rows, and moving up one row a line
  // would no longer find the display's first: each is cut to the width
  // (on a whole character), when the terminal tells it.
  winsize size{};
  const bool sized = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0;
  const size_t width = sized ? size.ws_col : 0;
  // Likewise the cursor cannot move up past the top row: with more devices
  // than rows, the last row that fits counts the ones left out.
  const size_t rows = sized && size.ws_row > 1 ? size.ws_row - 1u : 0;
  size_t devices = slots_.size();
  if (rows > 0 && devices > rows) devices = rows - 1;
  std::string text;
  if (display_shown_) text += "\033[" + std::to_string(display_lines_) + "A";
  display_lines_ = 0;
  for (size_t i = 0; i < devices; ++i) {
    const Slot& s = slots_[i];
    std::string line = s.path + ": ";
    if (!s.result.empty()) {
      line += s.result;
    } else if (s.pid > 0 && counts_ != nullptr) {
      line += progress_line(counts_[i].acked, frames_.size(), seconds_since(s.started));
    }
    text += "\r" + fit(line, width) + "\033[K\n";
    ++display_lines_;
  }
  if (devices < slots_.size()) {
    text +=
        "\r" + fit("(" + counted(slots_.size() - devices, "more device") + ")", width) + "\033[K\n";
    ++display_lines_;
  }
  put(STDERR_FILENO, text);
  display_shown_ = true;
  last_draw_ = now;
}

void Workers::clear_display() {
  if (!display_shown_) return;
  put(STDERR_FILENO, "\033[" + std::to_string(display_lines_) + "A\r\033[J");
  display_shown_ = false;
}

int run_fleet(const std::vector<FlashFrame>& frames, size_t image_bytes, DeviceRun run) {
  const std::vector<std::string> paths = device_paths(settings);
  RunFacts facts;
  std::string error;
  size_t path_bytes = 0;
  for (const std::string& p : paths) path_bytes += p.size();
  std::optional<ReportFile> report =
      settings.report.empty() ? std::nullopt
                              : ReportFile::create(settings.report, error,
                                                   report_room(settings.input.size(), paths.size(),
                                                               path_bytes, LineRelay::kMaxLine));
  if (!settings.report.empty()) {
    if (!report || !run_facts(frames, image_bytes, facts, error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  std::optional<Records> line_records = Records::open(settings, error);
  if (!line_records) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  bool recorded = true;
  const Clock::time_point start = Clock::now();
  std::vector<DeviceRecord> records(paths.size());
  // Until the report is written, a signal only stops children.
  Workers workers(frames, paths.size(), !verbose, run);
  line_records->before_messages([&workers] { workers.clear_display(); });
  for (size_t i = 0; i < paths.size(); ++i) {
    records[i].path = paths[i];
    records[i].frames_total = frames.size();
    if (!workers.start(i, paths[i])) {
      records[i].result = "aborted";
      records[i].last_diagnostic = std::string("cannot start: ") + strerror(errno);
      recorded = line_records->put(records[i], i + 1) && recorded;
    }
  }
  while (workers.any_running()) {
    bool unused = false;
    for (Workers::Finished& f : workers.wait(-1, unused)) {
      recorded = line_records->put(f.record, f.slot + 1) && recorded;
      records[f.slot] = std::move(f.record);
    }
  }
  workers.clear_display();
  size_t done = 0;
  std::string summary;
  for (const DeviceRecord& r : records) {
    summary += summary_line(r) + "\n";
    if (r.result == "done") ++done;
  }
  summary += counted(records.size(), "device") + ": " + std::to_string(done) + " done, " +
             std::to_string(records.size() - done) + " failed, " + fixed1(seconds_since(start)) +
             " s\n";
  fflush(stdout);
  // The summary tells the outcome: a signal after it must not end the run
  // with another status than the one it tells.
  block_stop_signals();
  put(STDERR_FILENO, summary);
  int status = done == records.size() && recorded ? 0 : kSomeFailed;
  if (report) {
    if (!report->commit(json_text(run_json(facts, records), 2) + "\n", error)) {
      fprintf(stderr, "%s\n", error.c_str());
      status = kSomeFailed;
    }
  }
  return status;
}
