/*
 * Runs parse_options on made-up command lines and checks the status, the Settings, the verbose
 * flag and the text on stderr that come out. The tests go through parse, which builds an argv,
 * captures stderr and packs the four results into a Parsed. One table holds command lines that
 * must parse and the Settings they must give; the other holds those that must end with status 1
 * and what they must print. The single tests at the end cover exact output, options acting in
 * order, and parsing twice in one process. The state shared between parses is global: the verbose
 * flag, which parse resets, and getopt_long's position.
 */
#include "flasher/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "imagelib/sys/verbose.h"
#include "tests/support/flasher_usage.h"

namespace {

// What one run of parse_options left behind, copied out so that a later parse cannot change it.
struct Parsed {
  // Empty when parsing succeeded and the program may go on; otherwise the status to end with,
  // which is 1 in the stops tested here.
  std::optional<int> status;
  Settings settings;
  bool verbose;
  std::string err;
};

// Takes the arguments without the program name, and by value, because it adds to the list and
// hands out writable pointers into its strings.
Parsed parse(std::vector<std::string> args) {
  // Option parsing starts at argv[1], so a name must fill slot 0 or the first real argument would
  // be skipped. It is the same name that kUsage is built with.
  args.insert(args.begin(), "flasher");
  // The pointers are taken only after the insert above, which may move the strings. They point
  // into args, so args must stay unchanged until parse_options has returned.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // The closing null is not counted in argc: for -d /dev/ttyX, argc is 3 and argv has 4 entries.
  argv.push_back(nullptr);
  // The flag is a global, so a value left by other code would otherwise pass for the result of
  // this parse.
  verbose = false;
  Parsed p;
  // Must be paired with GetCapturedStderr below, as googletest allows one stderr capture at a
  // time.
  testing::internal::CaptureStderr();
  p.status = parse_options(static_cast<int>(args.size()), argv.data(), p.settings);
  p.err = testing::internal::GetCapturedStderr();
  p.verbose = verbose;
  // Cleared again after the copy, so that a case with -v or -X does not leave later tests in the
  // process verbose.
  verbose = false;
  return p;
}

// Both paths given: the settings a case expects start from these.
Settings with_paths(std::string input = "fw.hex") {
  Settings s;
  s.input = std::move(input);
  // The same path that OptionsRun appends to its command lines; change the two together.
  s.device = "/dev/ttyX";
  return s;
}

// Compared with the captured text as it stands, so it has to be made for the name that parse puts
// in argv[0].
const std::string kUsage = flasher_usage("flasher");

// A command line that must parse. Its args leave out the closing --device, which the test adds,
// while want has to include it.
struct RunCase {
  // Also becomes the end of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  std::vector<std::string> args;
  Settings want;
  bool want_verbose;
};

// googletest finds this overload by the argument's type and shows the name in its output instead
// of the raw bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class OptionsRun : public testing::TestWithParam<RunCase> {};

TEST_P(OptionsRun, ParsesIntoSettings) {
  const RunCase& c = GetParam();
  std::vector<std::string> args = c.args;
  // Added at the end, so a case with its own devices sees this one as the last: /dev/ttyA and
  // /dev/ttyB are followed by /dev/ttyX. After stray words it also shows that options behind them
  // are still read.
  args.insert(args.end(), {"--device", "/dev/ttyX"});
  const Parsed p = parse(args);
  EXPECT_EQ(p.status, std::nullopt) << p.err;
  // A failure here reports only that the two differ, not which field, so the case name is the
  // guide.
  EXPECT_TRUE(p.settings == c.want);
  EXPECT_EQ(p.verbose, c.want_verbose);
  // A successful parse must be silent, even when it ignores stray arguments.
  EXPECT_EQ(p.err, "");
}

Settings half(bool on) {
  Settings s = with_paths();
  s.halfduplex = on;
  return s;
}

// The first four follow -C, -r, -e and --listen. The last is the Settings field alone; the global
// flag that -X also sets is checked through want_verbose.
Settings flags(bool corrupt, bool retry, bool early, bool listen, bool extraverbose = false) {
  Settings s = with_paths();
  s.corrupt = corrupt;
  s.retry = retry;
  s.early = early;
  s.listen = listen;
  s.extraverbose = extraverbose;
  return s;
}

// The first --device is `device`, the later ones follow in order.
Settings devices(std::vector<std::string> more) {
  Settings s = with_paths();
  // The list must have at least one entry, since front() and begin() + 1 are undefined on an empty
  // vector.
  s.device = more.front();
  s.more_devices.assign(more.begin() + 1, more.end());
  return s;
}

// The decimal case 786431 is 0xBFFFF, the last address accepted, and 0x40000 in the
// LaterAddressWins case is the first.
Settings raw_at(uint32_t address) {
  Settings s = with_paths("fw.bin");
  s.address = address;
  return s;
}

Settings burst(bool halfduplex) {
  Settings s = half(halfduplex);
  s.burst = true;
  return s;
}

Settings recorded(std::string url, std::string name, std::string spool) {
  Settings s = with_paths();
  s.records = std::move(url);
  s.station_name = std::move(name);
  s.spool = std::move(spool);
  return s;
}

// ResetNone gives no --timeout and passes 0 here, so it relies on 0 being the timeout's default.
Settings timed(int seconds, ModemLine reset) {
  Settings s = with_paths();
  s.timeout = seconds;
  s.reset = reset;
  return s;
}

Settings station(std::string report, int count) {
  Settings s = with_paths();
  s.report = std::move(report);
  s.station = true;
  s.count = count;
  return s;
}

// When an option is repeated the later value wins, except for --device, which collects. The cases
// with shortened names, such as --retr, --bu or --ti, rely on getopt_long accepting a prefix that
// fits one option; a new long option with the same beginning would make them ambiguous.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionsRun,
    testing::Values(
        RunCase{"Plain", {"-i", "fw.hex"}, with_paths(), false},
        RunCase{"HalfThenFull", {"-i", "fw.hex", "-h", "-f"}, half(false), false},
        RunCase{"FullThenHalf", {"-i", "fw.hex", "-f", "-h"}, half(true), false},
        RunCase{"LongHalfThenFull",
                {"-i", "fw.hex", "--halfduplex", "--fullduplex"},
                half(false),
                false},
        RunCase{"SecondInputWins",
                {"--input=first.hex", "--input", "second.hex"},
                with_paths("second.hex"),
                false},
        RunCase{"ShortFlags",
                {"-i", "fw.hex", "-C", "-r", "-e"},
                flags(true, true, true, false),
                false},
        RunCase{
            "PrefixOfRetry", {"-i", "fw.hex", "--retr"}, flags(false, true, false, false), false},
        RunCase{"ListenLongOnly",
                {"-i", "fw.hex", "--listen"},
                flags(false, false, false, true),
                false},
        RunCase{"VerboseAlone", {"-i", "fw.hex", "-v"}, with_paths(), true},
        RunCase{"ExtraverboseSetsBoth",
                {"-i", "fw.hex", "-X"},
                flags(false, false, false, false, true),
                true},
        RunCase{"StrayArgumentsIgnored", {"stray", "-i", "fw.hex", "more"}, with_paths(), false},
        RunCase{"SeveralDevices",
                {"-i", "fw.hex", "-d", "/dev/ttyA", "--device=/dev/ttyB"},
                devices({"/dev/ttyA", "/dev/ttyB", "/dev/ttyX"}),
                false},
        RunCase{"StationReportCount",
                {"-i", "fw.hex", "--report", "r.json", "--station", "--count=12"},
                station("r.json", 12),
                false},
        RunCase{"AddressInHex", {"-i", "fw.bin", "--address=0x44000"}, raw_at(0x44000), false},
        RunCase{"AddressInDecimalByPrefix",
                {"-i", "fw.bin", "--addr", "786431"},
                raw_at(0xBFFFF),
                false},
        RunCase{"LaterAddressWins",
                {"-i", "fw.bin", "--address", "0x40000", "--address=0x44800"},
                raw_at(0x44800),
                false},
        RunCase{"BurstLongOnly", {"-i", "fw.hex", "--burst"}, burst(false), false},
        // Refused only after the whole command line (a later -f may still clear -h).
        RunCase{"BurstByPrefixWithHalfDuplex", {"-i", "fw.hex", "-h", "--bu"}, burst(true), false},
        RunCase{"RecordsByPrefix",
                {"-i", "fw.hex", "--rec", "sqlite:l.db", "--station-name=A 1", "--sp", "/s"},
                recorded("sqlite:l.db", "A 1", "/s"),
                false},
        RunCase{"TimeoutAndReset",
                {"-i", "fw.hex", "--timeout=5", "--reset", "dtr"},
                timed(5, ModemLine::kDtr),
                false},
        RunCase{"TimeoutByPrefixLaterResetWins",
                {"-i", "fw.hex", "--ti", "30", "--res=rts", "--reset=none", "--reset", "rts"},
                timed(30, ModemLine::kRts),
                false},
        RunCase{"ResetNone", {"-i", "fw.hex", "--reset=none"}, timed(0, ModemLine::kNone), false},
        RunCase{"LaterCountWins",
                {"-i", "fw.hex", "--station", "--count", "3", "--count", "7"},
                station("", 7),
                false}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// A command line that must end with status 1. Unlike in RunCase, args is complete: the test
// appends nothing, so cases can leave out a path.
struct StopCase {
  const char* name;
  std::vector<std::string> args;
  std::string err_contains;  // beyond the usage text, if usage is shown
  // Checked both ways: true means the output must end with the usage text, false that it must not.
  // An ambiguous --re shows it, while a bad value such as --count 3x gets just its own message.
  bool usage;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class OptionsStop : public testing::TestWithParam<StopCase> {};

TEST_P(OptionsStop, EndsWithStatusOne) {
  const StopCase& c = GetParam();
  const Parsed p = parse(c.args);
  // Comparing with a filled optional makes an empty status fail too.
  EXPECT_EQ(p.status, std::optional<int>(1));
  // Matching a part is enough because getopt_long words some of these messages itself and puts the
  // program name in front.
  EXPECT_NE(p.err.find(c.err_contains), std::string::npos) << p.err;
  EXPECT_EQ(p.err.ends_with(kUsage), c.usage) << p.err;
}

// Most cases give both paths, so that the stop comes from the option under test and not from a
// missing path. The address cases sit one step outside the range at each end, 0x3ffff and 0xc0000.
// Values such as 3x, 1.5 and 0x44000k show that a number followed by other characters is refused
// whole, not cut short.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionsStop,
    testing::Values(
        StopCase{"NoArguments", {}, "", true},
        StopCase{"InputWithoutDevice", {"-i", "fw.hex"}, "", true},
        StopCase{"DeviceWithoutInput", {"-d", "/dev/ttyX"}, "", true},
        StopCase{"EmptyInput", {"--input=", "-d", "/dev/ttyX"}, "", true},
        StopCase{
            "ShortLIsUnknown", {"-l", "-i", "fw.hex", "-d", "/dev/ttyX"}, "invalid option", true},
        StopCase{"VerIsAmbiguous", {"--ver", "-i", "fw.hex", "-d", "/dev/ttyX"}, "ambiguous", true},
        StopCase{"MissingArgument", {"-d", "/dev/ttyX", "-i"}, "requires an argument", true},
        StopCase{"UnknownLong",
                 {"--bogus", "-i", "fw.hex", "-d", "/dev/ttyX"},
                 "unrecognized option",
                 true},
        StopCase{"HelpWinsOverLaterPaths", {"--help", "-i", "fw.hex", "-d", "/dev/ttyX"}, "", true},
        StopCase{"VersionStopsAtOnce",
                 {"--version", "-i", "fw.hex", "-d", "/dev/ttyX"},
                 "version: 1.5 28001e4\n",
                 false},
        StopCase{
            "ShortVersion", {"-i", "fw.hex", "-V", "--bogus"}, "version: 1.5 28001e4\n", false},
        // --list and --listen share a prefix, as --report and --retry do.
        StopCase{"LisIsAmbiguous", {"--lis", "-i", "fw.hex", "-d", "/dev/ttyX"}, "ambiguous", true},
        StopCase{"ReIsAmbiguous", {"--re", "-i", "fw.hex", "-d", "/dev/ttyX"}, "ambiguous", true},
        // --station and --station-name: only the whole word is --station.
        StopCase{
            "StatIsAmbiguous", {"--stat", "-i", "fw.hex", "-d", "/dev/ttyX"}, "ambiguous", true},
        StopCase{"EmptyLaterDevice", {"-i", "fw.hex", "-d", "/dev/ttyX", "-d", ""}, "", true},
        StopCase{"CountNotANumber",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--station", "--count", "3x"},
                 "--count wants a number of boards, not '3x'\n",
                 false},
        StopCase{"CountNegative",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--station", "--count=-1"},
                 "--count wants a number of boards, not '-1'\n",
                 false},
        StopCase{"CountTooBig",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--station", "--count=99999999999"},
                 "--count wants a number of boards, not '99999999999'\n",
                 false},
        StopCase{"TimeoutZero",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--timeout=0"},
                 "--timeout wants a number of seconds, not '0'\n",
                 false},
        StopCase{"TimeoutFraction",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--timeout", "1.5"},
                 "--timeout wants a number of seconds, not '1.5'\n",
                 false},
        StopCase{"ResetUnknownLine",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--reset=DTR"},
                 "--reset wants dtr, rts or none, not 'DTR'\n",
                 false},
        StopCase{"ResetEmpty",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--reset="},
                 "--reset wants dtr, rts or none, not ''\n",
                 false},
        StopCase{"AddressBelowFlash",
                 {"-i", "fw.bin", "-d", "/dev/ttyX", "--address=0x3ffff"},
                 "--address wants a flash address from 0x40000 to 0xbffff, not '0x3ffff'\n",
                 false},
        StopCase{"AddressPastFlash",
                 {"-i", "fw.bin", "-d", "/dev/ttyX", "--address=0xc0000"},
                 "--address wants a flash address from 0x40000 to 0xbffff, not '0xc0000'\n",
                 false},
        StopCase{"AddressNotANumber",
                 {"-i", "fw.bin", "-d", "/dev/ttyX", "--address", "0x44000k"},
                 "--address wants a flash address from 0x40000 to 0xbffff, not '0x44000k'\n",
                 false},
        StopCase{"AddressNegative",
                 {"-i", "fw.bin", "-d", "/dev/ttyX", "--address=-0x44000"},
                 "--address wants a flash address from 0x40000 to 0xbffff, not '-0x44000'\n",
                 false},
        StopCase{"EmptyReportName",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--report="},
                 "--report wants a file name\n",
                 false},
        StopCase{"EmptyRecords",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--records="},
                 "--records wants a URL\n",
                 false},
        StopCase{"EmptyStationName",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--records=sqlite:l.db", "--station-name="},
                 "--station-name wants a name\n",
                 false},
        StopCase{"EmptySpool",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--records=sqlite:l.db", "--spool", ""},
                 "--spool wants a directory\n",
                 false},
        StopCase{"StationNameWithoutRecords",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--station-name=A"},
                 "--station-name works only with --records\n",
                 false},
        StopCase{"SpoolWithoutRecords",
                 {"-i", "fw.hex", "-d", "/dev/ttyX", "--spool=/s", "--station"},
                 "--spool works only with --records\n",
                 false}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Stricter than the table, which checks only how the output ends: nothing may come before the
// usage.
TEST(Options, HelpPrintsExactlyTheUsage) { EXPECT_EQ(parse({"--help"}).err, kUsage); }

// If parsing went on after --version, the unknown --bogus would add an error message and break the
// exact match.
TEST(Options, VersionPrintsOnlyTheVersionLine) {
  EXPECT_EQ(parse({"--version", "--bogus"}).err, "version: 1.5 28001e4\n");
}

TEST(Options, OptionsBeforeAStopStillTookEffect) {
  // Each option acts when it is reached, so those before --help have acted.
  const Parsed p = parse({"-C", "-h", "--help", "-f"});
  EXPECT_EQ(p.status, std::optional<int>(1));
  EXPECT_TRUE(p.settings.corrupt);
  // Still set because the -f that would clear it stands after --help and is never reached.
  EXPECT_TRUE(p.settings.halfduplex);
}

// Without --list, a command line that lacks the input or the device stops with the usage.
TEST(Options, ListNeedsNoPaths) {
  const Parsed p = parse({"--list"});
  EXPECT_EQ(p.status, std::nullopt) << p.err;
  EXPECT_TRUE(p.settings.list);
  EXPECT_EQ(p.err, "");
}

TEST(Options, ParsesAgainFromTheStart) {
  // A second parse must not resume where getopt_long stopped the first time.
  ASSERT_EQ(parse({"-i", "a.hex", "-d", "/dev/a"}).status, std::nullopt);
  // The first parse ends at index 5, the length of its argv. Resuming there would make this one
  // see only -r, miss both paths and stop.
  const Parsed p = parse({"-i", "b.hex", "-d", "/dev/b", "-r"});
  ASSERT_EQ(p.status, std::nullopt);
  EXPECT_EQ(p.settings.input, "b.hex");
  EXPECT_TRUE(p.settings.retry);
}

}  // namespace
