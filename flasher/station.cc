#include "flasher/station.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "flasher/board_log.h"
#include "flasher/fleet.h"
#include "flasher/settings.h"
#include "flasher/workers.h"
#include "imagelib/sys/fd.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWatchEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

enum class SlotState {
  kEmpty,     // waiting for a board to appear
  kFlashing,  // a child is at work
  kFlashed,   // waiting for the board to be taken away
};

// What a slot's path leads to: the node itself, not the link's text. A
// link renamed over by one to another node (udev's atomic replacement, when
// an adapter comes back under another name) leads to another board.
struct BoardId {
  dev_t dev;
  ino_t ino;
  dev_t rdev;
  bool operator==(const BoardId&) const = default;
};

std::optional<BoardId> board_at(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return BoardId{st.st_dev, st.st_ino, st.st_rdev};
}

struct StationSlot {
  std::string path;
  std::string dir;   // the directory the path's name lives in
  std::string name;  // the last component
  int dir_watch = -1;
  SlotState state = SlotState::kEmpty;
  // The name went while a board was being flashed: whatever stands there
  // when that run ends is another board.
  bool left_while_flashing = false;
  std::optional<BoardId> board{};  // what the path led to when its board was taken
};

// The nearest directory of `dir` and its parents that exists.
std::string existing_ancestor(std::string dir) {
  for (;;) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    const std::string up = fs::path(dir).parent_path().string();
    if (up.empty()) return ".";  // a relative path starts here
    if (up == dir) return dir;   // the root
    dir = up;
  }
}

// Watches `dir`, or while it does not exist the nearest directory above it.
// The directory found can go before its watch is added, and a nearer one can
// be made just before (udev removes and makes a slot's directories leaf
// first, a few milliseconds apart): so after each watch added the search is
// made again, until the watch is held on the nearest directory that exists.
// From then on its going or a nearer one's coming is an event. Every watch
// added goes into `added`, `held` names the directory watched. -1 (errno
// set) when a directory cannot be watched at all.
int hold_watch(int inotify, const std::string& dir, std::string& held, std::set<int>& added) {
  for (;;) {
    const std::string nearest = existing_ancestor(dir);
    const int wd = inotify_add_watch(inotify, nearest.c_str(), kWatchEvents);
    if (wd < 0 && errno != ENOENT && errno != ENOTDIR) return -1;
    if (wd < 0) continue;  // it went meanwhile
    added.insert(wd);
    if (existing_ancestor(dir) == nearest) {
      held = nearest;
      return wd;
    }
  }
}

// Watches every slot's directory (as hold_watch does) and the directory a
// present path leads to (a symlink's target can go while the link stays).
// Watching the same directory twice gives the same watch, so this can run
// after every change; watches no longer needed are dropped, so that a busy
// directory a board has left (/dev/pts) does not keep waking the station.
// False (errno set) when a directory cannot be watched (no permission, no
// watches left): the station would be blind there.
bool watch(int inotify, std::vector<StationSlot>& slots, std::set<int>& watches) {
  std::set<int> wanted, added;
  int error = 0;
  const auto hold = [&](const std::string& dir) {
    std::string held;
    const int wd = hold_watch(inotify, dir, held, added);
    if (wd >= 0) {
      wanted.insert(wd);
    } else if (error == 0) {
      error = errno;
    }
    return held == dir ? wd : -1;
  };
  for (StationSlot& s : slots) {
    s.dir_watch = hold(s.dir);
    std::error_code ec;
    const fs::path target = fs::canonical(s.path, ec);
    if (!ec) hold(target.parent_path().string());
  }
  watches.insert(added.begin(), added.end());
  for (const int wd : watches) {
    if (wanted.count(wd) == 0) inotify_rm_watch(inotify, wd);
  }
  watches = std::move(wanted);
  errno = error;
  return error == 0;
}

// Reads the pending events; a slot whose name went from its directory is
// empty from now on (or once its run has ended), even when a new board
// stands there already.
void read_events(int inotify, std::vector<StationSlot>& slots) {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t r = read(inotify, buf, sizeof buf);
    if (r <= 0) return;  // drained (non-blocking) or failed
    for (ssize_t at = 0; at < r;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) == 0 || e->len == 0) continue;
      for (StationSlot& s : slots) {
        if (e->wd != s.dir_watch || s.name != e->name) continue;
        if (s.state == SlotState::kFlashed) s.state = SlotState::kEmpty;
        if (s.state == SlotState::kFlashing) s.left_while_flashing = true;
      }
    }
  }
}

}  // namespace

int run_station(const Settings& opts, const std::vector<FlashFrame>& frames, size_t image_bytes,
                const DeviceRun& run) {
  BoardLog log;
  if (!log.open(opts, frames, image_bytes)) return 1;
  const UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) {
    fprintf(stderr, "cannot watch for devices: %s\n", strerror(errno));
    return 1;
  }
  std::vector<StationSlot> slots;
  for (const std::string& p : device_paths(opts)) {
    const fs::path path(p);
    std::string dir = path.parent_path().string();
    slots.push_back({p, dir.empty() ? "." : dir, path.filename().string()});
  }

  const size_t limit = opts.count > 0 ? static_cast<size_t>(opts.count) : SIZE_MAX;
  size_t started = 0;
  int status = 0;
  Workers workers(frames, slots.size(), false, run);
  workers.set_timeout(opts.timeout);
  log.watch(workers);
  std::vector<size_t> board_of(slots.size(), 0);
  std::set<int> watches;
  bool blind = false;  // a slot cannot be watched: no more boards
  for (;;) {
    if (!watch(inotify.get(), slots, watches) && !blind) {
      fprintf(stderr, "cannot watch for devices: %s\n", strerror(errno));
      blind = true;
      status = kSomeFailed;
    }
    const bool stopping = workers.interrupted() || blind;
    for (size_t i = 0; i < slots.size(); ++i) {
      StationSlot& s = slots[i];
      const std::optional<BoardId> here = board_at(s.path);
      // The path leads somewhere else now: the board taken has gone, and
      // another one is there.
      const bool replaced = here && s.board && *here != *s.board;
      if (s.state == SlotState::kFlashed && (!here || replaced)) s.state = SlotState::kEmpty;
      if (s.state == SlotState::kFlashing && replaced) s.left_while_flashing = true;
      // The board has been taken away (or its run ended when it had gone).
      if (s.state == SlotState::kEmpty) log.waiting(i);
      if (s.state != SlotState::kEmpty || stopping || started >= limit) continue;
      if (!here) continue;
      board_of[i] = ++started;
      s.state = SlotState::kFlashing;
      s.left_while_flashing = false;
      s.board = here;
      if (workers.start(i, s.path)) {
        log.flashing(i, board_of[i], frames.size());
      } else {
        fprintf(stderr, "%s: cannot start: %s\n", s.path.c_str(), strerror(errno));
        s.state = SlotState::kFlashed;
        --started;
      }
    }
    if (!workers.any_running() && (stopping || log.boards() >= limit)) break;

    bool changed = false;
    for (Workers::Finished& f : workers.wait(inotify.get(), changed)) {
      StationSlot& s = slots[f.slot];
      s.state = s.left_while_flashing ? SlotState::kEmpty : SlotState::kFlashed;
      if (!log.add(s.path, board_of[f.slot], f.record)) status = kSomeFailed;
    }
    if (changed) read_events(inotify.get(), slots);
  }
  return log.finish(status);
}
