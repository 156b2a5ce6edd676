// Several devices in one run: the built flasher against several bootsim
// instances (and ptys the test holds itself, to read their settings
// afterwards), with the summary, the exit status and the report.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/e2e/held_line.h"

namespace {

using namespace e2e;

const std::string kThree = fixture("three_frames.hex");

std::vector<Frame> three_frames() {
  const std::string flash = flash_of_hex(kThree);
  return {Frame(flash, 0, 0x4000), Frame(flash, 1, 0x43D8), Frame(flash, 0x80000002, 0x47B0)};
}

// The record of a device that took every frame the first time.
std::vector<std::string> clean_record() {
  std::vector<std::string> lines = {"rescue"};
  const std::vector<Frame> frames = three_frames();
  for (size_t t = 0; t < frames.size(); ++t) lines.push_back(received_line(t, frames[t], true));
  return lines;
}

std::vector<std::string> flasher_argv(const std::vector<std::string>& devices,
                                      const std::vector<std::string>& options) {
  std::vector<std::string> argv = {FLASHER_BIN, "--input=" + kThree};
  for (const std::string& d : devices) argv.push_back("--device=" + d);
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

// The lines of `text` that start with "PREFIX: ", without it.
std::vector<std::string> lines_of_device(const std::string& text, const std::string& prefix) {
  std::vector<std::string> mine;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind(prefix + ": ", 0) == 0) mine.push_back(line.substr(prefix.size() + 2));
  }
  return mine;
}

using test::timeless_lines;

std::string timeless(const std::string& line) { return timeless_lines(line).at(0); }

// The last n lines of `text` (all of them when it has fewer), seconds as T.
std::vector<std::string> last_lines(const std::string& text, size_t n) {
  const std::vector<std::string> lines = timeless_lines(text);
  return {lines.end() - static_cast<long>(std::min(n, lines.size())), lines.end()};
}

// "2026-12-22T09:14:03Z"
bool iso8601_utc(const std::string& t) {
  const std::string form = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != form.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (form[i] == 'd' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != form[i]) return false;
  }
  return true;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A device's stdout when it went as far as the rescue answer.
const std::vector<std::string> kPromptLines = {"(waiting for \"Bldr |\")bootsim boot loader\r",
                                               "Bldr |(waiting for \"oops?|\")oops?|"};

nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

// The process has ended (a zombie, or gone).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = all.rfind(')');
  return paren == std::string::npos || paren + 2 >= all.size() || all[paren + 2] == 'Z';
}

std::string file_sha256(const std::string& path) {
  const std::string bytes = read_text(path);
  const Digest d = sha256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return test::hex_of(d.data(), d.size());
}

// Checks the parts of a report that do not depend on how the devices fared.
void expect_run_facts(const nlohmann::json& r, size_t devices) {
  EXPECT_EQ(r["version"], "1.5 28001e4");
  EXPECT_EQ(r["input"]["path"], kThree);
  EXPECT_EQ(r["input"]["size"], std::filesystem::file_size(kThree));
  EXPECT_EQ(r["input"]["sha256"], file_sha256(kThree));
  EXPECT_EQ(r["frames"], 3);
  // Three whole frames of data: the image ends at 0x45000, past all three.
  EXPECT_EQ(r["image_bytes"], 3 * 984);
  EXPECT_TRUE(iso8601_utc(r["started"].get<std::string>())) << r["started"];
  EXPECT_EQ(r["devices"].size(), devices);
}

struct DeviceWant {
  std::vector<std::string> bootsim;  // its options
  std::string result;
  std::optional<int> exit_status;
  std::optional<int> signal;
  int acked;
  std::string diagnostic;  // "TTY" stands for the device's path
  std::vector<std::string> received;
  // The diagnostic is only the start of the line: a pty that hangs up says
  // so as end of file or as EIO, depending on the kernel.
  bool diagnostic_start = false;
};

TEST(FlasherFleet, EachDeviceHasItsOwnFate) {
  const std::vector<Frame> fr = three_frames();
  const std::vector<DeviceWant> wants = {
      {{}, "done", 0, std::nullopt, 3, "", clean_record()},
      // Answers frame 0, then hangs up while frame 1 waits for its ack.
      {{"--hangup-after", "1"},
       "hung-up",
       2,
       std::nullopt,
       1,
       "TTY: ",
       {"rescue", received_line(0, fr[0], true), "hang up"},
       true},
      // Stops draining the host's output once frame 0 is answered.
      {{"--stall-after", "1"},
       "stalled",
       2,
       std::nullopt,
       1,
       std::string("TTY: write failed: ") + strerror(EAGAIN),
       {"rescue", received_line(0, fr[0], true), "stall"}},
      {{"--wrong-answer"}, "aborted", std::nullopt, SIGABRT, 0, "'X' != 'e'", {"rescue"}},
      {{"--bad-ack", "1"},
       "bad-ack",
       1,
       std::nullopt,
       1,
       "(bad ack)",
       {"rescue", received_line(0, fr[0], true), received_line(1, fr[1], true, " ack=damaged")}},
      {{}, "done", 0, std::nullopt, 3, "", clean_record()},
  };
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::string> paths;
  for (const DeviceWant& w : wants) {
    devices.push_back(std::make_unique<Device>(w.bootsim));
    ASSERT_FALSE(devices.back()->path().empty());
    paths.push_back(devices.back()->path());
  }
  TempDir dir;
  const std::string report = dir.file("report.json");
  const Outcome o = run(flasher_argv(paths, {"--report", report}));
  EXPECT_TRUE(exited_with(o, 3)) << o.err;

  std::vector<std::string> summary;
  const nlohmann::json r = read_json(report);
  expect_run_facts(r, wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const DeviceWant& w = wants[i];
    std::string diagnostic = replaced(w.diagnostic, "TTY", paths[i]);
    const std::vector<std::string> mine_err = lines_of_device(o.err, paths[i]);
    ASSERT_FALSE(mine_err.empty());
    if (w.diagnostic_start) {
      EXPECT_EQ(mine_err[0].rfind(diagnostic, 0), 0u) << mine_err[0];
      diagnostic = mine_err[0];
    }
    std::string line =
        paths[i] + ": " + w.result + " " + std::to_string(w.acked) + "/3 frames, 0 resends, T";
    // The summary names the device once, also when its diagnostic names it.
    if (!diagnostic.empty()) line += ": " + replaced(diagnostic, paths[i] + ": ", "");
    summary.push_back(line);
    // Its conversation, whole lines with its prefix; its diagnostic likewise,
    // then its summary line.
    EXPECT_EQ(lines_of_device(o.out, paths[i]), kPromptLines);
    std::vector<std::string> err_lines;
    if (!diagnostic.empty()) err_lines.push_back(diagnostic);
    err_lines.push_back(line.substr(paths[i].size() + 2));
    std::vector<std::string> mine;
    for (const std::string& l : mine_err) mine.push_back(timeless(l));
    EXPECT_EQ(mine, err_lines);
    devices[i]->finish();
    EXPECT_EQ(devices[i]->received(), w.received);
    if (w.result == "done") {
      EXPECT_TRUE(devices[i]->flash() == flash_of_hex(kThree));
    }

    const nlohmann::json& d = r["devices"][i];
    EXPECT_EQ(d["path"], paths[i]);
    EXPECT_EQ(d["result"], w.result);
    EXPECT_EQ(d["exit_status"], w.exit_status ? nlohmann::json(*w.exit_status) : nullptr);
    EXPECT_EQ(d["signal"], w.signal ? nlohmann::json(*w.signal) : nullptr);
    EXPECT_EQ(d["frames_acked"], w.acked);
    EXPECT_EQ(d["frames_total"], 3);
    EXPECT_EQ(d["resends"], 0);
    EXPECT_TRUE(d["seconds"].is_number() && d["seconds"] >= 0);
    EXPECT_EQ(d["last_diagnostic"], diagnostic);
  }
  summary.push_back("6 devices: 2 done, 4 failed, T");
  const std::vector<std::string> err = timeless_lines(o.err);
  ASSERT_GE(err.size(), summary.size());
  EXPECT_EQ(std::vector<std::string>(err.end() - static_cast<long>(summary.size()), err.end()),
            summary)
      << o.err;
}

TEST(FlasherFleet, OptionsApplyToEveryDevice) {
  Device a({"--halfduplex", "--bad-ack", "1"});
  Device b({"--halfduplex"});
  ASSERT_FALSE(a.path().empty() || b.path().empty());
  const Outcome o = run(flasher_argv({a.path(), b.path()}, {"-h", "--retry", "-v"}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  // The frame numbers follow the second prompt without a newline: the
  // child's last line, ended for it.
  EXPECT_EQ(lines_of_device(o.out, a.path()),
            (std::vector<std::string>{kPromptLines[0], kPromptLines[1] + "0.1.1.2."}));
  EXPECT_EQ(lines_of_device(o.out, b.path()),
            (std::vector<std::string>{kPromptLines[0], kPromptLines[1] + "0.1.2."}));
  const std::vector<std::string> err = timeless_lines(o.err);
  // The parent's own verbose lines come once, before any device's.
  EXPECT_EQ(err.at(6), "3 frames");
  EXPECT_EQ(std::vector<std::string>(err.end() - 3, err.end()),
            (std::vector<std::string>{a.path() + ": done 3/3 frames, 1 resend, T",
                                      b.path() + ": done 3/3 frames, 0 resends, T",
                                      "2 devices: 2 done, 0 failed, T"}));
  EXPECT_EQ(lines_of_device(o.err, a.path()).front(), "done!");
  a.finish();
  b.finish();
  EXPECT_EQ(b.received(), clean_record());
}

TEST(FlasherFleet, OneDeviceWithAReportGoesThroughTheFleet) {
  Device a({});
  ASSERT_FALSE(a.path().empty());
  TempDir dir;
  const Outcome o = run(flasher_argv({a.path()}, {"--report=" + dir.file("r.json")}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(lines_of_device(o.out, a.path()), kPromptLines);
  EXPECT_EQ(timeless_lines(o.err),
            (std::vector<std::string>{a.path() + ": done 3/3 frames, 0 resends, T",
                                      "1 device: 1 done, 0 failed, T"}));
  const nlohmann::json r = read_json(dir.file("r.json"));
  expect_run_facts(r, 1);
  EXPECT_EQ(r["devices"][0]["result"], "done");
}

// --burst reaches every device's child: each frame leaves in one write().
TEST(FlasherFleet, BurstAppliesToEveryDevice) {
  if (!test::strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst);
    Device a({});
    Device b({});
    ASSERT_FALSE(a.path().empty() || b.path().empty());
    TempDir dir;
    const std::vector<std::string> options =
        burst ? std::vector<std::string>{"--burst"} : std::vector<std::string>{};
    const Outcome o = run(traced_writes(dir, flasher_argv({a.path(), b.path()}, options)));
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    EXPECT_TRUE(exited_with(a.finish(), 0));
    EXPECT_TRUE(exited_with(b.finish(), 0));
    EXPECT_EQ(a.received(), clean_record());
    EXPECT_EQ(b.received(), clean_record());
    EXPECT_EQ(whole_frame_writes(dir), burst ? 6u : 0u);
  }
}

TEST(FlasherTtySettings, PutBackAtTheEnd) {
  struct Case {
    const char* name;
    HeldLine::Mode mode;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"all frames acknowledged", HeldLine::Mode::kFlash, 0, ""},
      {"after a bad ack", HeldLine::Mode::kBadAck, 1, "(bad ack)\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HeldLine line(k.mode);
    ASSERT_FALSE(line.path().empty());
    const Outcome o = run(flasher_argv({line.path()}, {}));
    EXPECT_TRUE(exited_with(o, k.status)) << o.err;
    EXPECT_EQ(o.err, k.err);
    EXPECT_TRUE(line.restored());
  }
}

TEST(FlasherTtySettings, PutBackWhenASignalEndsTheRun) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    HeldLine line(HeldLine::Mode::kHold);
    Child flasher(flasher_argv({line.path()}, {}));
    ASSERT_TRUE(wait_until([&] { return line.configured(); }));
    flasher.signal(sig);
    const Outcome o = flasher.finish();
    EXPECT_TRUE(killed_by(o, sig)) << o.code;
    EXPECT_TRUE(line.restored());
  }
}

// A signal mid-run ends every child at once, and the summary and the report
// still come, the unfinished devices marked interrupted.
TEST(FlasherFleet, SignalEndsEveryChild) {
  Device done({});
  HeldLine held1(HeldLine::Mode::kHold);
  HeldLine held2(HeldLine::Mode::kHold);
  ASSERT_FALSE(done.path().empty());
  TempDir dir;
  const std::string report = dir.file("r.json");
  Child flasher(flasher_argv({done.path(), held1.path(), held2.path()}, {"--report", report}));
  ASSERT_TRUE(wait_until([&] { return held1.configured() && held2.configured(); }));
  EXPECT_TRUE(exited_with(done.finish(), 0));  // its transfer complete
  // Its child has ended, not only closed the line: the relay passes the
  // child's unfinished last line on only once its output has closed.
  ASSERT_TRUE(flasher.wait_for_output(done.path() + ": " + kPromptLines[1] + "\n"));
  flasher.signal(SIGINT);
  const Outcome o = flasher.finish();
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_TRUE(held1.restored());
  EXPECT_TRUE(held2.restored());
  EXPECT_EQ(last_lines(o.err, 4),
            (std::vector<std::string>{done.path() + ": done 3/3 frames, 0 resends, T",
                                      held1.path() + ": interrupted 0/3 frames, 0 resends, T",
                                      held2.path() + ": interrupted 0/3 frames, 0 resends, T",
                                      "3 devices: 1 done, 2 failed, T"}));
  const nlohmann::json r = read_json(report);
  expect_run_facts(r, 3);
  EXPECT_EQ(r["devices"][0]["result"], "done");
  for (const int i : {1, 2}) {
    EXPECT_EQ(r["devices"][i]["result"], "interrupted");
    EXPECT_EQ(r["devices"][i]["signal"], SIGTERM);
    EXPECT_EQ(r["devices"][i]["exit_status"], nullptr);
  }
}

// Once the summary is out, the run's status is decided: signals that come
// after it, up to the exit, change nothing. They keep coming every
// millisecond from the summary on, and the flasher's way out is made long:
// under strace (as the flasher's own process, -D) each change of a signal's
// handling returns 20 ms late.
TEST(FlasherFleet, ASignalAfterTheSummaryChangesNothing) {
  std::vector<std::string> slow;
  if (test::strace_usable())
    slow =
        test::under_strace({"-o", "/dev/null", "-D", "-e", "inject=rt_sigaction:delay_exit=20000"});
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    HeldLine held1(HeldLine::Mode::kHold);
    HeldLine held2(HeldLine::Mode::kHold);
    TempDir dir;
    std::vector<std::string> argv = slow;
    for (const std::string& word :
         flasher_argv({held1.path(), held2.path()}, {"--report", dir.file("r.json")})) {
      argv.push_back(word);
    }
    Child flasher(argv);
    ASSERT_TRUE(wait_until([&] { return held1.configured() && held2.configured(); }));
    flasher.signal(sig);
    ASSERT_TRUE(flasher.wait_for_error("2 devices: 0 done, 2 failed, "));
    for (int i = 0; i < 200 && !ended(flasher.pid()); ++i) {
      flasher.signal(sig);
      std::this_thread::sleep_for(1ms);
    }
    const Outcome o = flasher.finish();
    EXPECT_TRUE(exited_with(o, 3)) << o.code << " " << o.signal;
    EXPECT_EQ(read_json(dir.file("r.json"))["devices"].size(), 2u);
  }
}

// Started with SIGTERM ignored (as a supervisor may start it), the flasher
// keeps ignoring it, but its own request to a child to end still ends the
// child at once, with its tty put back.
TEST(FlasherFleet, ChildrenEndWhenStartedWithSigtermIgnored) {
  HeldLine held1(HeldLine::Mode::kHold);
  HeldLine held2(HeldLine::Mode::kHold);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &old), 0);
  Child flasher(flasher_argv({held1.path(), held2.path()}, {}));
  sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(wait_until([&] { return held1.configured() && held2.configured(); }));
  flasher.signal(SIGINT);
  const Outcome o = flasher.finish();
  EXPECT_FALSE(o.timed_out);
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_TRUE(held1.restored());
  EXPECT_TRUE(held2.restored());
  EXPECT_EQ(last_lines(o.err, 3),
            (std::vector<std::string>{held1.path() + ": interrupted 0/3 frames, 0 resends, T",
                                      held2.path() + ": interrupted 0/3 frames, 0 resends, T",
                                      "2 devices: 0 done, 2 failed, T"}));
}

// Started with SIGTERM blocked, likewise: the children do not inherit the
// mask that would hold back the parent's request to end.
TEST(FlasherFleet, ChildrenEndWhenStartedWithSigtermBlocked) {
  HeldLine held1(HeldLine::Mode::kHold);
  HeldLine held2(HeldLine::Mode::kHold);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  Child flasher(flasher_argv({held1.path(), held2.path()}, {}));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(wait_until([&] { return held1.configured() && held2.configured(); }));
  flasher.signal(SIGINT);
  const Outcome o = flasher.finish(5s);
  EXPECT_FALSE(o.timed_out);
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_TRUE(held1.restored());
  EXPECT_TRUE(held2.restored());
}

// A flasher killed outright (no summary can come) takes its children with
// it: none goes on alone on its line, and each puts its tty back, also one
// that was writing its device's output to the parent as it went.
TEST(FlasherFleet, ChildrenDoNotOutliveAKilledFlasher) {
  for (const HeldLine::Mode mode : {HeldLine::Mode::kHold, HeldLine::Mode::kChatter}) {
    SCOPED_TRACE(mode == HeldLine::Mode::kHold ? "quiet devices" : "chatty devices");
    HeldLine held1(mode);
    HeldLine held2(mode);
    Child flasher(flasher_argv({held1.path(), held2.path()}, {}));
    ASSERT_TRUE(wait_until([&] { return held1.configured() && held2.configured(); }));
    if (mode == HeldLine::Mode::kChatter) {
      ASSERT_TRUE(flasher.wait_for_output(held1.path() + ": chatter\n"));
      ASSERT_TRUE(flasher.wait_for_output(held2.path() + ": chatter\n"));
    }
    flasher.signal(SIGKILL);
    EXPECT_TRUE(killed_by(flasher.finish(), SIGKILL));
    EXPECT_TRUE(wait_until([&] { return held1.restored() && held2.restored(); }));
  }
}

// A run on `paths` with standard error on a terminal, of the given size
// when columns is not 0: how it ended, and everything the terminal showed.
struct TerminalRun {
  Outcome o;
  std::string shown;
};
TerminalRun run_on_terminal(const std::vector<std::string>& paths, unsigned short columns = 0,
                            unsigned short rows = 24) {
  TerminalRun r;
  Terminal terminal;
  if (!terminal.ok() || (columns > 0 && !terminal.set_size(columns, rows))) return r;
  Child flasher(flasher_argv(paths, {}), terminal.screen());
  terminal.release();
  r.o = flasher.finish();
  r.shown = terminal.shown();
  return r;
}

// On a terminal, one progress line per device, redrawn in place, erased
// before the summary.
TEST(FlasherFleet, ProgressLinesOnATerminal) {
  Device a({});
  Device b({});
  ASSERT_FALSE(a.path().empty() || b.path().empty());
  const auto [o, shown] = run_on_terminal({a.path(), b.path()});
  EXPECT_TRUE(exited_with(o, 0));
  EXPECT_EQ(lines_of_device(o.out, a.path()), kPromptLines);
  // The first drawing: a line for each device, in command-line order.
  EXPECT_EQ(shown.rfind("\r" + a.path() + ": flashing 0/3 frames, 0/3 KiB", 0), 0u) << shown;
  EXPECT_NE(shown.find("\033[K\n\r" + b.path() + ": flashing 0/3 frames, 0/3 KiB"),
            std::string::npos)
      << shown;
  // A finished device shows its result in its line.
  EXPECT_NE(shown.find("\r" + a.path() + ": done\033[K\n"), std::string::npos) << shown;
  // Erased (two lines up, to the end of the screen), then the summary.
  const std::string erase = "\033[2A\r\033[J";
  const size_t at = shown.rfind(erase + a.path() + ": done 3/3 frames");
  ASSERT_NE(at, std::string::npos) << shown;
  EXPECT_EQ(timeless_lines(shown.substr(at + erase.size())),
            (std::vector<std::string>{a.path() + ": done 3/3 frames, 0 resends, T",
                                      b.path() + ": done 3/3 frames, 0 resends, T",
                                      "2 devices: 2 done, 0 failed, T"}));
}

// A display line wider than the terminal would wrap, and the display would
// no longer find its own lines to redraw: each is cut to the width.
TEST(FlasherFleet, ProgressLinesFitTheTerminal) {
  Device a({});
  Device b({});
  ASSERT_FALSE(a.path().empty() || b.path().empty());
  const auto [o, shown] = run_on_terminal({a.path(), b.path()}, 40);
  EXPECT_TRUE(exited_with(o, 0));
  // Every line drawn: from its carriage return to the erase after it.
  size_t drawn = 0;
  for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    const size_t end = shown.find("\033[K", at);
    // Not a display line: the erase of the whole display.
    if (end == std::string::npos || shown.compare(at + 1, 5, "/dev/") != 0) continue;
    ++drawn;
    EXPECT_LT(end - at - 1, 40u) << shown.substr(at + 1, end - at - 1);
  }
  EXPECT_GT(drawn, 0u);
  // The summary after it is not cut.
  EXPECT_NE(shown.find(a.path() + ": done 3/3 frames, 0 resends, "), std::string::npos);
}

// n bootsim devices without options, and their paths.
struct PlainDevices {
  explicit PlainDevices(int n) {
    for (int i = 0; i < n; ++i) {
      all.push_back(std::make_unique<Device>(std::vector<std::string>{}));
      paths.push_back(all.back()->path());
    }
  }
  bool up() const {
    return std::none_of(paths.begin(), paths.end(), [](const auto& p) { return p.empty(); });
  }
  std::vector<std::unique_ptr<Device>> all;
  std::vector<std::string> paths;
};

// More devices than the terminal has rows: the display keeps to the rows
// it can move back over, and says how many devices it leaves out.
TEST(FlasherFleet, ProgressLinesFitTheTerminalsRows) {
  const PlainDevices devices(4);
  const std::vector<std::string>& paths = devices.paths;
  ASSERT_TRUE(devices.up());
  const auto [o, shown] = run_on_terminal(paths, 80, 3);
  EXPECT_TRUE(exited_with(o, 0));
  // Two rows of display at most: one device and the rest counted.
  EXPECT_EQ(shown.rfind("\r" + paths[0] + ": flashing 0/3 frames", 0), 0u) << shown;
  EXPECT_NE(shown.find("\033[K\n\r(3 more devices)\033[K\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\r" + paths[1] + ": "), std::string::npos) << shown;
  for (size_t at = shown.find("\033["); at != std::string::npos; at = shown.find("\033[", at + 1)) {
    const size_t end = shown.find_first_not_of("0123456789", at + 2);
    if (end != std::string::npos && shown[end] == 'A') {
      EXPECT_EQ(shown.substr(at, end + 1 - at), "\033[2A");
    }
  }
  EXPECT_EQ(timeless_lines(shown.substr(shown.rfind("\033[J") + 3)).back(),
            "4 devices: 4 done, 0 failed, T");
}

// On a terminal too narrow for anything, every row of the display is cut to
// its width, the row that counts the devices left out as well.
TEST(FlasherFleet, ProgressRowsFitANarrowTerminal) {
  const PlainDevices devices(4);
  ASSERT_TRUE(devices.up());
  const auto [o, shown] = run_on_terminal(devices.paths, 12, 3);
  EXPECT_TRUE(exited_with(o, 0));
  size_t rows = 0, counted = 0;
  for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    const size_t end = shown.find("\033[K", at);
    // Not a display row: the erase of the whole display.
    if (end == std::string::npos || shown.compare(at + 1, 3, "\033[J") == 0) continue;
    const std::string row = shown.substr(at + 1, end - at - 1);
    if (row.find('\n') != std::string::npos) continue;  // a line of the summary
    ++rows;
    if (row[0] == '(') ++counted;
    EXPECT_LT(row.size(), 12u) << row;
  }
  EXPECT_GT(counted, 0u) << shown;
  EXPECT_GT(rows, counted);
  EXPECT_EQ(timeless_lines(shown.substr(shown.rfind("\033[J") + 3)).back(),
            "4 devices: 4 done, 0 failed, T");
}

// Devices that print line after line make the display give way to each
// line, but it comes back no more than ten times a second (and once more
// when a device finishes), however many lines pass.
TEST(FlasherFleet, ChattyDevicesDoNotSpeedUpTheDisplay) {
  std::string chatter;
  for (int i = 0; i < 2000; ++i) chatter += "x\\n";
  // Paced, so that the lines come one by one, about 0.2 ms apart.
  const std::vector<std::string> chatty = {"--preamble", chatter, "--baud", "115200"};
  Device a(chatty);
  Device b(chatty);
  ASSERT_FALSE(a.path().empty() || b.path().empty());
  const Clock::time_point start = Clock::now();
  const auto [o, shown] = run_on_terminal({a.path(), b.path()});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(lines_of_device(o.out, a.path()).size(), 2002u);
  size_t draws = 0;
  const std::string first_line = "\r" + a.path() + ": ";
  for (size_t at = shown.find(first_line); at != std::string::npos;
       at = shown.find(first_line, at + 1)) {
    ++draws;
  }
  // The first drawing, ten a second since, and one for each device done.
  EXPECT_LE(draws, 1 + static_cast<size_t>(seconds * 10) + 2) << seconds << " s";
}

// A file system with names to spare but no room: the report is refused
// before any device is touched, in a run and in station mode. The flasher
// runs in a mount namespace of its own, on a small tmpfs filled up first.
TEST(FlasherFleet, AFullFileSystemIsRefusedBeforeAnyDevice) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  for (const bool station : {false, true}) {
    SCOPED_TRACE(station ? "station" : "several devices");
    HeldLine line(HeldLine::Mode::kFlash);
    HeldLine other(HeldLine::Mode::kFlash);
    TempDir dir;
    const std::string full = dir.file("full");
    std::filesystem::create_directory(full);
    const std::string report = full + (station ? "/boards.jsonl" : "/run.json");
    // The filling ends with "No space left on device", as it should.
    const std::string fill =
        "mount -t tmpfs -o size=16k tmpfs \"$0\" && { cat /dev/zero >\"$0/fill\"; } 2>/dev/null;"
        " exec \"$@\"";
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", fill, full};
    std::vector<std::string> flasher;
    if (station) {
      const std::string slot = dir.file("slot");
      std::filesystem::create_symlink(line.path(), slot);
      flasher = flasher_argv({slot}, {"--station", "--count", "1", "--report", report});
    } else {
      flasher = flasher_argv({line.path(), other.path()}, {"--report", report});
    }
    argv.insert(argv.end(), flasher.begin(), flasher.end());
    const Outcome o = run(argv);
    EXPECT_TRUE(exited_with(o, 1)) << o.code << " " << o.signal << "\n" << o.err;
    EXPECT_EQ(o.err, "cannot write report '" + report + "': No space left on device\n");
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(line.configured());
    EXPECT_FALSE(other.configured());
  }
}

// A report that cannot be put in place at the end after all (its place taken
// by a directory during the run) keeps status 3 and its message, and is
// written under $TMPDIR instead, named in the message.
TEST(FlasherFleet, AReportThatCannotBePutInPlaceIsKeptUnderTmpdir) {
  HeldLine held1(HeldLine::Mode::kHold);
  HeldLine held2(HeldLine::Mode::kHold);
  TempDir dir;
  TempDir tmp;
  const std::string report = dir.file("run.json");
  std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + tmp.path()};
  for (const std::string& word : flasher_argv({held1.path(), held2.path()}, {"--report", report})) {
    argv.push_back(word);
  }
  Child flasher(argv);
  ASSERT_TRUE(wait_until([&] { return held1.configured() && held2.configured(); }));
  std::filesystem::create_directory(report);
  test::write_file(report + "/x", std::string("x"));
  flasher.signal(SIGINT);
  const Outcome o = flasher.finish();
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  const std::vector<std::string> kept = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path());
    return names;
  }();
  ASSERT_EQ(kept.size(), 1u) << o.err;
  EXPECT_EQ(lines_of(o.err).back(), "cannot write report '" + report +
                                        "': Is a directory; written to '" + kept[0] + "' instead");
  const nlohmann::json r = read_json(kept[0]);
  expect_run_facts(r, 2);
  EXPECT_EQ(r["devices"][0]["result"], "interrupted");
}

// Refusals before any device is touched: status 1, one line, nothing
// written to the line and its settings as they were.
TEST(FlasherFleet, RefusedBeforeAnyDevice) {
  HeldLine line(HeldLine::Mode::kHold);
  HeldLine other(HeldLine::Mode::kHold);
  TempDir dir;
  const std::string link = dir.file("link");
  std::filesystem::create_symlink(line.path(), link);
  const std::string p = line.path();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"the same device twice",
       {"-d", p, "-d", other.path(), "-d", p},
       "'" + p + "' and '" + p + "' are the same device\n"},
      {"one device by two names",
       {"-d", p, "-d", link},
       "'" + p + "' and '" + link + "' are the same device\n"},
      {"listen with several",
       {"-d", p, "-d", other.path(), "--listen"},
       "--listen works with one device only\n"},
      {"unwritable report",
       {"-d", p, "--report", "/nonexistent/dir/r.json"},
       "cannot write report '/nonexistent/dir/r.json': No such file or directory\n"},
      {"report into a directory",
       {"-d", p, "-d", other.path(), "--report", dir.path()},
       "cannot write report '" + dir.path() + "': Is a directory\n"},
      {"count without station", {"-d", p, "--count", "2"}, "--count works only with --station\n"},
      {"fixture without station",
       {"-d", p, "-d", other.path(), "--fixture"},
       "--fixture works only with --station\n"},
      {"count that is no number",
       {"-d", p, "--station", "--count", "2x"},
       "--count wants a number of boards, not '2x'\n"},
      {"count of none",
       {"-d", p, "--station", "--count=0"},
       "--count wants a number of boards, not '0'\n"},
      {"empty report name", {"-d", p, "--report="}, "--report wants a file name\n"},
      {"burst on a half-duplex line",
       {"-d", p, "--burst", "--halfduplex"},
       "--burst does not work with --halfduplex\n"},
      {"burst on half-duplex lines, several devices",
       {"-h", "-d", p, "-d", other.path(), "--burst"},
       "--burst does not work with --halfduplex\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> argv = {FLASHER_BIN, "-i", kThree};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    const Outcome o = run(argv);
    EXPECT_TRUE(exited_with(o, 1)) << o.code << o.signal;
    EXPECT_EQ(o.err, k.err);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(line.configured());
    EXPECT_FALSE(other.configured());
  }
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path(), link);  // no report left
}

}  // namespace
