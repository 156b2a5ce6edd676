// The workers with stand-in children, in-process: how a child's end reads
// as a result, what a child's record and relayed output hold, a slot used
// again, the caller's descriptor, and the signals that end every child.

#include "flasher/workers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "flasher/settings.h"
#include "imagelib/sys/fd.h"

namespace {

using namespace std::chrono_literals;

// The wait status of a child that runs `body` (and then exits 0).
int status_of(const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

std::function<void()> exits(int code) {
  return [code] { _exit(code); };
}

std::function<void()> dies_of(int sig) {
  return [sig] {
    signal(sig, SIG_DFL);
    raise(sig);
  };
}

TEST(ChildResult, HowAChildsEndReads) {
  struct Case {
    const char* name;
    std::function<void()> child;
    bool stalled;
    bool interrupted;
    const char* result;
  };
  const Case cases[] = {
      {"every frame acknowledged", exits(0), false, false, "done"},
      {"a bad ack", exits(1), false, false, "bad-ack"},
      {"the tty lost", exits(2), false, false, "hung-up"},
      {"the line stalled", exits(2), true, false, "stalled"},
      {"a stall tells only a lost tty apart", exits(1), true, false, "bad-ack"},
      {"another exit status", exits(3), false, false, "aborted"},
      {"an abort", dies_of(SIGABRT), false, false, "aborted"},
      {"an abort while interrupted", dies_of(SIGABRT), false, true, "aborted"},
      {"SIGTERM", dies_of(SIGTERM), false, false, "interrupted"},
      {"SIGINT", dies_of(SIGINT), false, false, "interrupted"},
      {"SIGHUP", dies_of(SIGHUP), false, false, "interrupted"},
      {"another signal", dies_of(SIGKILL), false, false, "killed"},
      {"a fault", dies_of(SIGSEGV), false, false, "killed"},
      {"another signal while interrupted", dies_of(SIGKILL), false, true, "interrupted"},
      {"done before the interruption came", exits(0), false, true, "done"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_STREQ(result_text(result_of(status_of(k.child), k.stalled, k.interrupted)), k.result);
  }
}

int g_parent_fd = -1;  // a descriptor of the parent's, which no child may hold

// Shared with the children: how many have got ready to be signalled.
std::atomic<int>* g_ready = nullptr;

// Stand-in device runs, chosen by the device's name.
int stand_in(const std::string& device, const std::vector<FlashFrame>& frames, LinkCounts* counts) {
  if (device == "/dev/chatty") {
    printf("device %s, frames %zu, settings.device '%s', parent's descriptor %s\n", device.c_str(),
           frames.size(), settings.device.c_str(),
           fcntl(g_parent_fd, F_GETFD) == -1 ? "closed" : "open");
    printf("(waiting for \"Bldr |\")loader\r\nBldr |");
    fprintf(stderr, "warming up\n");
    fprintf(stderr, "(bad ack)");
    counts->acked = 2;
    counts->resends = 1;
    return 1;
  }
  if (device == "/dev/stalls") {
    counts->acked = 3;
    counts->resends = 2;
    counts->stalled = 1;
    fprintf(stderr, "/dev/stalls: write failed\n");
    return 2;
  }
  if (device == "/dev/hangs-up") return 2;
  if (device == "/dev/slow") {  // a frame acknowledged every 300 ms
    for (uint32_t n = 1; n <= 3; ++n) {
      std::this_thread::sleep_for(300ms);
      counts->acked = n;
    }
    return 0;
  }
  if (device == "/dev/stubborn") signal(SIGTERM, SIG_IGN);
  ++*g_ready;
  for (;;) pause();  // until a signal ends it
}

class WorkersTest : public testing::Test {
 protected:
  void SetUp() override {
    void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    g_ready = new (shared) std::atomic<int>(0);
  }
  void TearDown() override {
    munmap(g_ready, sizeof(std::atomic<int>));
    g_ready = nullptr;
  }

  // Waits until every child has ended; their records in the order they came.
  static std::vector<Workers::Finished> until_done(Workers& w) {
    std::vector<Workers::Finished> all;
    while (w.any_running()) {
      bool extra = false;
      for (Workers::Finished& f : w.wait(-1, extra)) all.push_back(std::move(f));
    }
    return all;
  }

  const std::vector<FlashFrame> frames_ = std::vector<FlashFrame>(3);
};

// The child learns its device from its start, not from the settings, and
// holds none of the parent's descriptors; its lines come out whole, with its
// device before them, and its record says how it ended.
TEST_F(WorkersTest, RelaysAChildsLinesAndRecordsItsEnd) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const UniqueFd read_end(p[0]), write_end(p[1]);
  g_parent_fd = read_end.get();
  settings = Settings{};
  settings.device = "/dev/parents";
  Workers w(frames_, 1, false, stand_in);
  EXPECT_FALSE(w.running(0));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(w.start(0, "/dev/chatty"));
  EXPECT_TRUE(w.running(0));
  std::vector<Workers::Finished> finished;
  bool extra = true;
  while (w.any_running()) {
    // The caller's descriptor, with nothing to read, is not reported.
    for (Workers::Finished& f : w.wait(read_end.get(), extra)) finished.push_back(std::move(f));
    EXPECT_FALSE(extra);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  settings = Settings{};
  EXPECT_FALSE(w.running(0));
  EXPECT_EQ(out,
            "/dev/chatty: device /dev/chatty, frames 3, settings.device '/dev/parents', parent's "
            "descriptor closed\n"
            "/dev/chatty: (waiting for \"Bldr |\")loader\r\n"
            "/dev/chatty: Bldr |\n");
  EXPECT_EQ(err, "/dev/chatty: warming up\n/dev/chatty: (bad ack)\n");
  ASSERT_EQ(finished.size(), 1u);
  const DeviceRecord& r = finished[0].record;
  EXPECT_EQ(finished[0].slot, 0u);
  EXPECT_EQ(r.path, "/dev/chatty");
  EXPECT_EQ(r.result, Result::kBadAck);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.signal, std::nullopt);
  EXPECT_EQ(r.frames_acked, 2u);
  EXPECT_EQ(r.frames_total, 3u);
  EXPECT_EQ(r.resends, 1u);
  EXPECT_GE(r.seconds, 0.0);
  EXPECT_EQ(r.last_diagnostic, "(bad ack)");
}

// A station's slot takes board after board: nothing of the last child's
// counts or lines carries over to the next one's record.
TEST_F(WorkersTest, ASlotStartsEachChildAfresh) {
  Workers w(frames_, 1, false, stand_in);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(w.start(0, "/dev/stalls"));
  const std::vector<Workers::Finished> first = until_done(w);
  ASSERT_TRUE(w.start(0, "/dev/hangs-up"));
  const std::vector<Workers::Finished> second = until_done(w);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].record.result, Result::kStalled);
  EXPECT_EQ(first[0].record.frames_acked, 3u);
  EXPECT_EQ(first[0].record.resends, 2u);
  EXPECT_EQ(first[0].record.last_diagnostic, "/dev/stalls: write failed");
  EXPECT_EQ(second[0].record.path, "/dev/hangs-up");
  EXPECT_EQ(second[0].record.result, Result::kHungUp);
  EXPECT_EQ(second[0].record.frames_acked, 0u);
  EXPECT_EQ(second[0].record.resends, 0u);
  EXPECT_EQ(second[0].record.last_diagnostic, "");
}

TEST_F(WorkersTest, WakesForTheCallersDescriptor) {
  Workers w(frames_, 2, false, stand_in);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const UniqueFd read_end(p[0]), write_end(p[1]);
  ASSERT_EQ(write(write_end.get(), "x", 1), 1);
  bool ready = false;
  EXPECT_TRUE(w.wait(read_end.get(), ready).empty());
  EXPECT_TRUE(ready);
  EXPECT_FALSE(w.any_running());
}

// A signal to the parent asks every child to end; a child that will not is
// killed by the next one. Both count as interrupted.
TEST_F(WorkersTest, ASignalEndsEveryChildAndASecondKillsThem) {
  Workers w(frames_, 2, false, stand_in);
  std::atomic<bool> over{false};
  std::thread watchdog([&] {  // children that never end: end them all
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!over && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    while (!over) {
      kill(getpid(), SIGTERM);
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(w.start(0, "/dev/waits"));
  ASSERT_TRUE(w.start(1, "/dev/stubborn"));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (*g_ready < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(w.interrupted());
  kill(getpid(), SIGTERM);
  std::vector<Workers::Finished> finished;
  while (finished.empty()) {
    bool extra = false;
    for (Workers::Finished& f : w.wait(-1, extra)) finished.push_back(std::move(f));
  }
  EXPECT_TRUE(w.interrupted());
  EXPECT_TRUE(w.running(1));
  kill(getpid(), SIGTERM);
  for (Workers::Finished& f : until_done(w)) finished.push_back(std::move(f));
  over = true;
  watchdog.join();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].record.path, "/dev/waits");
  EXPECT_EQ(finished[0].record.result, Result::kInterrupted);
  EXPECT_EQ(finished[0].record.signal, SIGTERM);
  EXPECT_EQ(finished[1].record.path, "/dev/stubborn");
  EXPECT_EQ(finished[1].record.result, Result::kInterrupted);
  EXPECT_EQ(finished[1].record.signal, SIGKILL);
}

}  // namespace

// With a time-out, a child not finished by then is ended (SIGTERM, then
// SIGKILL for one that stays) and reaped as timed out; one that ends in time
// keeps its own result. The time counts from the conversation's beginning,
// which the caller may move.
TEST_F(WorkersTest, ATimeOutEndsTheChildrenThatAreNotDone) {
  Workers w(frames_, 3, false, stand_in);
  w.set_timeout(1);
  std::atomic<bool> over{false};
  std::thread watchdog([&] {  // a time-out that never comes: end them all
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!over && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    while (!over) {
      kill(getpid(), SIGTERM);
      std::this_thread::sleep_for(100ms);
    }
  });
  testing::internal::CaptureStderr();
  ASSERT_TRUE(w.start(0, "/dev/waits"));
  ASSERT_TRUE(w.start(1, "/dev/stubborn"));
  ASSERT_TRUE(w.start(2, "/dev/hangs-up"));
  std::this_thread::sleep_for(500ms);
  w.begin_conversation(0);  // its board came later
  std::vector<Workers::Finished> finished = until_done(w);
  testing::internal::GetCapturedStderr();
  over = true;
  watchdog.join();
  EXPECT_FALSE(w.interrupted());
  ASSERT_EQ(finished.size(), 3u);
  std::sort(finished.begin(), finished.end(),
            [](const Workers::Finished& a, const Workers::Finished& b) { return a.slot < b.slot; });
  const DeviceRecord& waits = finished[0].record;
  EXPECT_EQ(waits.result, Result::kTimedOut);
  EXPECT_EQ(waits.signal, SIGTERM);
  EXPECT_EQ(waits.last_diagnostic, "no answer within 1 s");
  EXPECT_GE(waits.seconds, 1.5);  // 1 s after its conversation began, not its start
  const DeviceRecord& stubborn = finished[1].record;
  EXPECT_EQ(stubborn.result, Result::kTimedOut);
  EXPECT_EQ(stubborn.signal, SIGKILL);
  EXPECT_STREQ(result_text(stubborn.result), "timed-out");
  EXPECT_EQ(finished[2].record.result, Result::kHungUp);
}

// While children run, the watch is told each running slot's frames
// acknowledged, as often as asked and no more.
TEST_F(WorkersTest, TheProgressWatchSeesTheRunningSlots) {
  Workers w(frames_, 2, false, stand_in);
  std::vector<std::pair<size_t, size_t>> seen;
  w.watch_progress([&](size_t slot, size_t acked) { seen.emplace_back(slot, acked); }, 100ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.start(1, "/dev/slow"));
  const std::vector<Workers::Finished> finished = until_done(w);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(finished.size(), 1u);
  ASSERT_GE(seen.size(), 4u);
  size_t last = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, 1u);
    EXPECT_GE(seen[i].second, last);
    last = seen[i].second;
  }
  // Once at the start, then once for each interval gone by at most.
  EXPECT_LE(seen.size(), static_cast<size_t>(took / 100ms) + 1);
  EXPECT_EQ(seen.front().second, 0u);
  EXPECT_GE(last, 2u);
}
