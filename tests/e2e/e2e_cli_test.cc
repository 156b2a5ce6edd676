// The flasher's command line and the runs that end before any byte goes to a
// device: usage, version, load failures, nothing to flash, unopenable tty.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

using namespace e2e;

std::string usage() {
  return std::string("Usage: ") + FLASHER_BIN +
         " options\n--input=$intel-hex-or-elf-filename\n--device=$/dev/tty\n[--halfduplex]\n"
         "[--fullduplex]\n[--listen] to show subsequent tty output\n[--retry]\n"
         "[--early] to try to trigger recovery earlier\n[--verbose] to get some more output\n"
         "[--extraverbose] to get a lot more output\n[--version] to show image build version\n"
         "[--device=$/dev/tty ...] more than once to flash several devices at once\n"
         "[--report=$json-filename] to write a report of the run\n"
         "[--station] to flash each board as it appears at the devices\n"
         "[--count=$boards] to end --station after that many boards\n"
         "[--list] to show the serial adapters plugged in\n"
         "[--burst] to write each frame in as few calls as the line takes (full duplex)\n";
}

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
