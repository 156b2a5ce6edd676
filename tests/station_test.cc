// Station mode in-process, with stand-in device runs, against the races of
// udev's directories: the moment between finding the directory to watch and
// adding its watch is held open, because inotify_add_watch is interposed
// here and makes the test's change to the directories right before the real
// call.

#include "flasher/station.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flasher/tty_restore.h"
#include "imagelib/sys/fd.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::mutex g_mutex;
std::string g_armed;             // the directory whose watch makes the change first
std::function<void()> g_change;  // run once, then disarmed
std::atomic<int> g_watch_calls{0};
std::string g_refused;  // a directory that cannot be watched: no watches left

}  // namespace

extern "C" int inotify_add_watch(int fd, const char* path, uint32_t mask) noexcept {
  std::function<void()> change;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_change && g_armed == path) std::swap(change, g_change);
    if (g_refused == path) {
      errno = ENOSPC;
      return -1;
    }
  }
  if (change) change();
  const int wd = static_cast<int>(syscall(SYS_inotify_add_watch, fd, path, mask));
  ++g_watch_calls;
  return wd;
}

namespace {

std::string g_log;  // where the stand-in runs note the board they flashed

// Notes the node the slot's link leads to, and takes every frame.
int stand_in(const std::string& device, const std::vector<FlashFrame>& frames, LinkCounts* counts) {
  counts->acked = static_cast<uint32_t>(frames.size());
  std::error_code ec;
  const std::string target = fs::read_symlink(device, ec).string() + "\n";
  const UniqueFd log(open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  return write_all(log.get(), target) ? 0 : 1;
}

std::vector<std::string> boards_flashed() {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!fs::exists(g_log, ec)) return lines;
  std::istringstream in(test::read_text(g_log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool wait_for_boards(size_t n) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (boards_flashed().size() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The last adapter goes: udev removes the link and then its directories,
// leaf first; one adapter comes back, and they are made again with a link
// to another node. At the moment the station is about to watch `armed`,
// `change` is made to the directories.
struct Race {
  const char* name;
  std::vector<std::string> removed;  // by the test, in this order, below the test's directory
  std::string armed;                 // likewise
  std::function<void(const std::string& top)> change;
};

TEST(Station, NeverStopsWatchingASlot) {
  const Race races[] = {
      {"the directory found goes before its watch is added",
       {"serial/by-id/board", "serial/by-id"},
       "serial",
       [](const std::string& top) { fs::remove(top + "/serial"); }},
      {"a nearer directory is made before the watch is added",
       {"serial/by-id/board", "serial/by-id", "serial"},
       "",
       [](const std::string& top) { fs::create_directories(top + "/serial/by-id"); }},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    test::TempDir dir;
    const std::string top = dir.path();
    const std::string slot = top + "/serial/by-id/board";
    fs::create_directories(top + "/serial/by-id");
    fs::create_symlink("/dev/null", slot);
    g_log = dir.file("flashed");
    std::atomic<bool> changed{false};

    Settings opts;
    opts.input = "fw.hex";
    opts.device = slot;
    opts.station = true;
    opts.count = 2;
    std::thread udev([&] {
      if (wait_for_boards(1)) {
        {
          std::lock_guard<std::mutex> lock(g_mutex);
          g_armed = race.armed.empty() ? top : top + "/" + race.armed;
          g_change = [&] {
            race.change(top);
            changed = true;
          };
        }
        // A few milliseconds apart, as udev does: each once the station has
        // seen the one before and watched again.
        for (const std::string& p : race.removed) {
          const int calls = g_watch_calls;
          fs::remove(top + "/" + p);
          const auto until = std::chrono::steady_clock::now() + 2s;
          while (g_watch_calls == calls && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
          }
          std::this_thread::sleep_for(20ms);
        }
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!changed && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(2ms);
        }
        std::this_thread::sleep_for(100ms);  // the station has settled on its watches
        fs::create_directories(top + "/serial/by-id");
        fs::create_symlink("/dev/zero", slot);
        if (wait_for_boards(2)) return;
      }
      kill(getpid(), SIGTERM);  // a station that stopped watching: end it
    });
    const std::vector<FlashFrame> frames(3);
    testing::internal::CaptureStderr();
    const int status = run_station(opts, frames, 3 * 984, stand_in);
    const std::string err = testing::internal::GetCapturedStderr();
    udev.join();
    // The run holds the stop signals back from its last line to the exit;
    // the next run in this process wants them.
    const sigset_t stop = stop_signal_set();
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_change = nullptr;
    }

    EXPECT_TRUE(changed) << "the station never watched the directory of the race";
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(boards_flashed(), (std::vector<std::string>{"/dev/null", "/dev/zero"})) << err;
  }
}

// A slot that cannot be watched at all would never see its boards: the
// station says so and takes no board, and the run ends with status 3.
TEST(Station, ASlotThatCannotBeWatchedEndsTheStation) {
  test::TempDir dir;
  const std::string slot = dir.file("board");
  fs::create_symlink("/dev/null", slot);
  g_log = dir.file("flashed");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_refused = dir.path();
  }
  Settings opts;
  opts.input = "fw.hex";
  opts.device = slot;
  opts.station = true;
  const std::vector<FlashFrame> frames(3);
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {  // a station that goes on blind: end it
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    if (!ended) kill(getpid(), SIGTERM);
  });
  testing::internal::CaptureStderr();
  const int status = run_station(opts, frames, 3 * 984, stand_in);
  const std::string err = testing::internal::GetCapturedStderr();
  ended = true;
  watchdog.join();
  const sigset_t stop = stop_signal_set();
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_refused.clear();
  }
  EXPECT_EQ(status, 3);
  EXPECT_EQ(test::timeless_lines(err),
            (std::vector<std::string>{"cannot watch for devices: No space left on device",
                                      "0 boards: 0 done, 0 failed, T"}));
  EXPECT_TRUE(boards_flashed().empty());
}

}  // namespace
