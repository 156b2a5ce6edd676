// The flasher's command line and the runs that end before any byte goes to a
// device: usage, version, load failures, nothing to flash, unopenable tty.

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/support/flasher_usage.h"

namespace {

using namespace e2e;

std::string usage() { return flasher_usage(FLASHER_BIN); }

// A path that cannot be opened: if the flasher tried, it would abort.
const std::string kNoTty = "/nonexistent/ttyE2E";
const std::string kNoFile = "/nonexistent/firmware.hex";

TEST(FlasherCommandLine, EndsBeforeTheDevice) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // exact standard error
    int status;       // exit status, or -SIGNAL
  };
  const std::string three = fixture("three_frames.hex");
  const std::string empty = fixture("empty.hex");
  const Case cases[] = {
      {"no arguments", {}, usage(), 1},
      {"help", {"--help"}, usage(), 1},
      {"help wins over later options",
       {"--help", "--input=" + three, "--device=" + kNoTty},
       usage(),
       1},
      {"version first",
       {"--version", "--input=" + kNoFile, "--device=" + kNoTty},
       "version: 1.5 28001e4\n",
       1},
      {"version by prefix", {"--vers", "--input=" + three}, "version: 1.5 28001e4\n", 1},
      {"input without device: the file is not opened", {"--input=" + kNoFile}, usage(), 1},
      {"device without input", {"--device=" + kNoTty}, usage(), 1},
      {"empty input", {"--input=", "--device=" + kNoTty}, usage(), 1},
      {"missing file",
       {"-i", kNoFile, "-d", kNoTty},
       "failed to open file '" + kNoFile + "'\ncannot load from '" + kNoFile + "'\n",
       -SIGABRT},
      {"a directory as input",
       {"-i", fixture(""), "-d", kNoTty},
       "cannot read from '" + fixture("") + "': Is a directory\ncannot load from '" + fixture("") +
           "'\n",
       -SIGABRT},
      {"no data: the tty is never opened",
       {"--input=" + empty, "--device=" + kNoTty},
       "WARN: no data to flash..\n",
       1},
      {"no data, verbose",
       {"-v", "--input=" + empty, "--device=" + kNoTty},
       "low 000c0000, high 00040000\nbase 000c0000, size fffffffffff80000\n"
       "..startAdr 00000000\n..maxAdr 0x00000000\n..dropped to 0x00000000\n"
       "WARN: no data to flash..\n",
       1},
      {"device cannot be opened",
       {"--input=" + three, "--device=" + kNoTty},
       "cannot open device '" + kNoTty + "'\n",
       -SIGABRT},
      {"a second input replaces the first",
       {"--input=" + kNoFile, "--input=" + empty, "--device=" + kNoTty},
       "WARN: no data to flash..\n",
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> argv = {FLASHER_BIN};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    const Outcome o = run(argv);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, k.err);
    if (k.status >= 0) {
      EXPECT_TRUE(exited_with(o, k.status)) << o.code << " " << o.signal;
    } else {
      EXPECT_TRUE(killed_by(o, -k.status)) << o.code << " " << o.signal;
    }
  }
}

// A pseudo-terminal slave standing in for a serial adapter's node, with the
// owner, group and mode a udev rule gives one; it needs root to hand out.
class SerialNode {
 public:
  SerialNode(gid_t group, mode_t mode) {
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid() || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) return;
    path_ = ptsname(master_.get());
    if (chown(path_.c_str(), 0, group) != 0 || chmod(path_.c_str(), mode) != 0) path_.clear();
  }
  const std::string& path() const { return path_; }

 private:
  UniqueFd master_;
  std::string path_;
};

// For a person at a terminal each failed open is followed by the system's
// reason, and a serial line the user may not open by how to get access;
// scripts (stderr on a pipe) see only the lines they always saw.
TEST(FlasherCommandLine, OnATerminalAFailedOpenSaysWhy) {
  const bool root = geteuid() == 0;
  const group* dialout = getgrnam("dialout");
  // Serial nodes are root's and the group's; the run itself is nobody's.
  SerialNode node(dialout != nullptr ? dialout->gr_gid : 0, 0660);
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--"};
  TempDir dir;  // not for others to look into
  const std::string hidden = dir.file("firmware.hex");
  test::write_file(hidden, read_text(fixture("three_frames.hex")));
  const std::string three = fixture("three_frames.hex");
  const std::string denied = strerror(EACCES);
  const std::string no_file = "failed to open file '" + kNoFile + "'\n";
  const std::string no_tty = "cannot open device '" + kNoTty + "'\n";
  struct Case {
    const char* name;
    bool terminal;
    bool needs_nobody;  // runs without root's right to open anything
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"missing file",
       true,
       false,
       {"-i", kNoFile, "-d", kNoTty},
       no_file + "  reason: " + strerror(ENOENT) + "\ncannot load from '" + kNoFile + "'\n"},
      {"missing file, on a pipe",
       false,
       false,
       {"-i", kNoFile, "-d", kNoTty},
       no_file + "cannot load from '" + kNoFile + "'\n"},
      {"a file the user may not read: no group to join",
       true,
       true,
       {"-i", hidden, "-d", kNoTty},
       "failed to open file '" + hidden + "'\n  reason: " + denied + "\ncannot load from '" +
           hidden + "'\n"},
      {"missing device",
       true,
       false,
       {"-i", three, "-d", kNoTty},
       no_tty + "  reason: " + strerror(ENOENT) + "\n"},
      {"missing device, on a pipe", false, false, {"-i", three, "-d", kNoTty}, no_tty},
      {"a serial line the user may not open",
       true,
       true,
       {"-i", three, "-d", node.path()},
       "cannot open device '" + node.path() + "'\n  reason: " + denied + "\n  " + node.path() +
           " belongs to group dialout; to join it: sudo usermod -aG dialout $USER, then log in "
           "again\n"},
      {"a serial line the user may not open, on a pipe",
       false,
       true,
       {"-i", three, "-d", node.path()},
       "cannot open device '" + node.path() + "'\n"},
  };
  // nobody must reach the program and the fixture, which a private checkout may not let it.
  std::vector<std::string> probe = as_nobody;
  probe.insert(probe.end(), {"/bin/sh", "-c", "test -x \"$0\" && test -r \"$1\"", FLASHER_BIN,
                             fixture("three_frames.hex")});
  const bool nobody_can_run = root && exited_with(run(probe), 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.needs_nobody && (!nobody_can_run || dialout == nullptr || node.path().empty())) {
      std::fprintf(stderr, "skipped (needs root, a dialout group and a tree nobody can read): %s\n",
                   k.name);
      continue;
    }
    std::vector<std::string> argv = k.needs_nobody ? as_nobody : std::vector<std::string>{};
    argv.push_back(FLASHER_BIN);
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    Child flasher(argv, k.terminal ? terminal.screen() : -1);
    terminal.release();
    const Outcome o = flasher.finish();
    EXPECT_TRUE(killed_by(o, SIGABRT)) << o.code << " " << o.signal;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(k.terminal ? terminal.shown() : o.err, k.err);
  }
}

// getopt_long's own complaint (the C library's wording) comes first, then
// the usage text.
TEST(FlasherCommandLine, ComplaintThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint_mentions;
  };
  const Case cases[] = {
      {{"-l", "--input=x.hex", "--device=" + kNoTty}, "'l'"},  // --listen has no short form
      {{"--ver"}, "ambiguous"},
      {{"--input"}, "requires an argument"},
      {{"--bogus", "--input=x.hex"}, "bogus"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0]);
    std::vector<std::string> argv = {FLASHER_BIN};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    const Outcome o = run(argv);
    EXPECT_TRUE(exited_with(o, 1));
    EXPECT_EQ(o.out, "");
    ASSERT_GT(o.err.size(), usage().size());
    const std::string complaint = o.err.substr(0, o.err.size() - usage().size());
    EXPECT_EQ(o.err.substr(complaint.size()), usage());
    EXPECT_EQ(complaint.find('\n'), complaint.size() - 1) << complaint;
    EXPECT_NE(complaint.find(k.complaint_mentions), std::string::npos) << complaint;
  }
}

// A read of the HEX file that fails part-way is no end of file: the load
// fails and nothing reaches the device (the read buffer's first fill ends on
// a line end, so a reader that took the failure for the end would flash the
// first lines and succeed).
TEST(FlasherCommandLine, ReadErrorAbortsTheLoad) {
  if (!test::strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir;
  const std::string path = dir.file("big.hex");
  std::string text = ":020000024400B8\n";
  for (int offset = 0; offset < 0xA000; offset += 16) {
    char line[64];
    unsigned sum = 16 + (offset >> 8) + (offset & 0xFF);
    std::snprintf(line, sizeof line, ":10%04X00", offset);
    std::string record = line;
    for (int k = 0; k < 16; ++k) {
      const unsigned b = (offset + k * 7) & 0xFF;
      std::snprintf(line, sizeof line, "%02X", b);
      record += line;
      sum += b;
    }
    std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += record + line;
    if (text.size() < 8192 && text.size() + record.size() + 3 > 8192) {
      text += std::string(8192 - text.size() - 1, ';') + "\n";
    }
  }
  ASSERT_EQ(text[8191], '\n');
  test::write_file(path, text);

  Device device({});
  ASSERT_FALSE(device.path().empty());
  std::vector<std::string> argv = test::strace_eio(path, "read", 2);
  for (const std::string& a :
       {std::string(FLASHER_BIN), "--input=" + path, "--device=" + device.path()}) {
    argv.push_back(a);
  }
  const Outcome o = run(argv);
  EXPECT_TRUE(killed_by(o, SIGABRT)) << o.code << " " << o.signal;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "cannot read from '" + path + "': Input/output error\ncannot load from '" +
                       path + "'\n");
  EXPECT_EQ(device.received(), std::vector<std::string>{});
}

}  // namespace
