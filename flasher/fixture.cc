#include "flasher/fixture.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "flasher/board_log.h"
#include "flasher/fleet.h"
#include "flasher/line_relay.h"
#include "flasher/serial.h"
#include "flasher/tty_restore.h"
#include "flasher/workers.h"
#include "imagelib/sys/fd.h"

namespace {

struct FixtureSlot {
  std::string path;
  std::optional<Tty> tty;  // held for the whole run; nothing once it has gone
  PromptMatch prompt{kFirstPrompt};
  LineRelay relay{""};
  bool watched = false;  // the station reads the line (no child has it)
  size_t board = 0;      // the number of its latest board
};

void show(const std::string& text) {
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

bool set_watch(int epoll, FixtureSlot& s, size_t index, bool on) {
  if (s.watched == on) return true;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = index;
  if (epoll_ctl(epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, s.tty->fd(), &e) != 0) return false;
  s.watched = on;
  if (on) {
    std::string text;
    const std::string notice = std::string("(waiting for \"") + kFirstPrompt + "\")";
    s.relay.feed(notice.data(), notice.size(), text);
    show(text);
  }
  return true;
}

// The slot's tty has gone: what it said last, then why, and the slot ends.
void lose(int epoll, FixtureSlot& s, int err) {
  std::string text;
  s.relay.finish(text);
  show(text);
  if (s.watched) epoll_ctl(epoll, EPOLL_CTL_DEL, s.tty->fd(), nullptr);
  s.watched = false;
  fprintf(stderr, "%s: the tty has gone (%s): no more boards at this slot\n", s.path.c_str(),
          err != 0 ? strerror(err) : "hung up");
  s.tty.reset();
}

}  // namespace

int run_fixture(const Settings& opts, const std::vector<FlashFrame>& frames, size_t image_bytes,
                const BoardRun& run) {
  BoardLog log;
  if (!log.open(opts, frames, image_bytes)) return 1;
  const UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) {
    fprintf(stderr, "cannot watch the fixtures: %s\n", strerror(errno));
    return 1;
  }
  int status = 0;
  std::vector<FixtureSlot> slots;
  for (const std::string& p : device_paths(opts)) {
    slots.emplace_back();
    slots.back().path = p;
  }
  // In the child: the slot's descriptor, kept through the fork, as a line of
  // its own that it does not configure.
  const DeviceRun child = [&slots, &run](const std::string& device,
                                         const std::vector<FlashFrame>& shared,
                                         LinkCounts* counts) {
    for (FixtureSlot& s : slots) {
      if (s.path != device || !s.tty) continue;
      Tty tty(s.tty->fd(), device);
      return run(tty, shared, counts);
    }
    return EXIT_FAILURE;
  };
  const size_t limit = opts.count > 0 ? static_cast<size_t>(opts.count) : SIZE_MAX;
  size_t started = 0;
  // Signals are the workers' from here, so the ttys are opened after: the
  // station puts every tty back on its way out.
  Workers workers(frames, slots.size(), false, child);
  // A board's conversation begins at its prompt, when its child starts.
  workers.set_timeout(opts.timeout);
  log.watch(workers);
  for (FixtureSlot& s : slots) {
    s.relay = LineRelay(s.path + ": ");
    if (std::optional<Tty> tty = open_tty(s.path)) {
      s.tty.emplace(std::move(*tty));
    } else {
      fprintf(stderr, "cannot open device '%s': %s\n", s.path.c_str(), strerror(errno));
      status = kSomeFailed;
    }
  }

  // The station alone puts the settings back, at the end: a child ended by a
  // signal must leave the line raw for the next board, so none may inherit a
  // tty to restore.
  forget_tty();
  for (;;) {
    const bool taking = !workers.interrupted() && started < limit;
    bool any_left = false;
    for (size_t i = 0; i < slots.size(); ++i) {
      FixtureSlot& s = slots[i];
      if (!s.tty) continue;
      any_left = true;
      if (!set_watch(epoll.get(), s, i, taking && !workers.running(i))) {
        fprintf(stderr, "%s: cannot watch: %s\n", s.path.c_str(), strerror(errno));
        s.tty.reset();
        status = kSomeFailed;
      }
    }
    if (!workers.any_running() && (!taking || !any_left || log.boards() >= limit)) break;

    bool ready = false;
    for (Workers::Finished& f : workers.wait(epoll.get(), ready)) {
      if (!log.add(slots[f.slot].path, slots[f.slot].board, f.record)) status = kSomeFailed;
    }
    if (!ready) continue;
    epoll_event events[16];
    const int n = epoll_wait(epoll.get(), events, 16, 0);
    for (int k = 0; k < n; ++k) {
      const size_t i = events[k].data.u64;
      FixtureSlot& s = slots[i];
      if (!s.watched || started >= limit) continue;
      // One byte at a time: what follows the prompt belongs to the board's child.
      uint8_t c = 0;
      const ssize_t r = read(s.tty->fd(), &c, 1);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        lose(epoll.get(), s, r < 0 ? errno : 0);
        status = kSomeFailed;
        continue;
      }
      std::string text;
      s.relay.feed(reinterpret_cast<const char*>(&c), 1, text);
      if (!s.prompt.feed(c)) {
        show(text);
        continue;
      }
      s.relay.finish(text);
      show(text);
      set_watch(epoll.get(), s, i, false);
      s.board = ++started;
      if (workers.start(i, s.path, s.tty->fd())) {
        log.flashing(i, s.board, frames.size());
      } else {
        fprintf(stderr, "%s: cannot start: %s\n", s.path.c_str(), strerror(errno));
        --started;
      }
    }
  }
  return log.finish(status);
}
