/*
 * Turns the command line into a Settings object and decides whether the run goes on. Each option
 * is stored as getopt_long yields it; numbers, addresses and some texts pass through small helpers
 * that leave their output untouched when they refuse, and a refused value ends parsing at once
 * with status 1. Rules that span several options are checked after the loop, so the order of
 * options does not matter to them. Nothing is rolled back on an early return: values stored before
 * it stay in the caller's object, and the global verbose flag stays set.
 */
#include "flasher/settings.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "imagelib/sys/verbose.h"

Settings settings;

namespace {

// Build version shown by --version.
constexpr char kVersion[] = "1.5 28001e4";

// Options with a long name only.
enum : int {
  // Starts above every value a char can have, so no long-only option can share a return code with
  // a letter such as 'r' or with '?'.
  kReport = 256,
  kList,
  kStation,
  kCount,
  kAddress,
  kBurst,
  kRecords,
  kStationName,
  kSpool,
  kFixture,
  kTimeout,
  kReset
};

// Order and letters are part of the command line's contract; the options of
// several devices, reports and stations follow the original ones.
const option kLongOptions[] = {
    {"corrupt", no_argument, nullptr, 'C'},
    {"device", required_argument, nullptr, 'd'},
    {"early", no_argument, nullptr, 'e'},
    {"extraverbose", no_argument, nullptr, 'X'},
    {"fullduplex", no_argument, nullptr, 'f'},
    {"halfduplex", no_argument, nullptr, 'h'},
    {"help", no_argument, nullptr, '?'},
    {"input", required_argument, nullptr, 'i'},
    {"listen", no_argument, nullptr, 'l'},
    {"retry", no_argument, nullptr, 'r'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"report", required_argument, nullptr, kReport},
    {"list", no_argument, nullptr, kList},
    {"station", no_argument, nullptr, kStation},
    {"count", required_argument, nullptr, kCount},
    {"address", required_argument, nullptr, kAddress},
    {"burst", no_argument, nullptr, kBurst},
    {"records", required_argument, nullptr, kRecords},
    {"station-name", required_argument, nullptr, kStationName},
    {"spool", required_argument, nullptr, kSpool},
    {"fixture", no_argument, nullptr, kFixture},
    {"timeout", required_argument, nullptr, kTimeout},
    {"reset", required_argument, nullptr, kReset},
    {nullptr, 0, nullptr, 0},
};

// A colon marks a letter that takes an argument. There is no 'l' here, so --listen has only its
// long form, and -h means half duplex, not help.
const char kShortOptions[] = "CVXd:fhi:rev";

// Prints the usage text, naming `program`, on stderr.
void print_usage(const char* program) {
  fprintf(stderr,
          "Usage: %s options\n"
          "--input=$intel-hex-or-elf-filename\n"
          "--device=$/dev/tty\n"
          "[--halfduplex]\n"
          "[--fullduplex]\n"
          "[--listen] to show subsequent tty output\n"
          "[--retry]\n"
          "[--early] to try to trigger recovery earlier\n"
          "[--verbose] to get some more output\n"
          "[--extraverbose] to get a lot more output\n"
          "[--version] to show image build version\n"
          "[--device=$/dev/tty ...] more than once to flash several devices at once\n"
          "[--report=$json-filename] to write a report of the run\n"
          "[--station] to flash each board as it appears at the devices\n"
          "[--count=$boards] to end --station after that many boards\n"
          "[--list] to show the serial adapters plugged in\n"
          "[--address=$flash-address] to flash a raw binary whose first byte goes there\n"
          "[--burst] to write each frame in as few calls as the line takes (full duplex)\n"
          "[--records=$url] to record every board in sqlite:$file or postgresql://...\n"
          "[--station-name=$name] to name the station in the records (default: the host name)\n"
          "[--spool=$directory] to keep records there while the database cannot take them\n"
          "[--fixture] with --station, to flash a board at each boot prompt on ttys that stay\n"
          "[--timeout=$seconds] to give up on a device that has not finished by then\n"
          "[--reset=dtr|rts|none] to pulse that line before waiting for the prompt\n",
          program);
}

// A whole positive decimal number that fits an int.
bool parse_count(const char* text, int& out) {
  // strtol would skip leading blanks and take a sign; asking for a digit first refuses " 5", "+5",
  // "-5" and the empty string.
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  // errno catches a value too big for long, *end catches trailing text as in "12x", and the
  // INT_MAX test matters where long is wider than int. Zero is refused too, so "no limit" can be
  // had only by leaving the option out.
  if (errno != 0 || *end != '\0' || v <= 0 || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// A flash address from 0x40000 to 0xBFFFF, written as objcopy takes one (0x hex, 0 octal).
bool parse_address(const char* text, uint32_t& out) {
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: 0x40000, 262144 and 01000000 all give the lowest address
  // accepted, while a plain 40000 is read as decimal and refused as too low.
  const unsigned long v = strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || v < 0x40000 || v > 0xBFFFF) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// An option's text, refused (with `refusal` on stderr) when empty.
bool take_text(const char* text, const char* refusal, std::string& out) {
  if (text[0] == '\0') {
    fprintf(stderr, "%s\n", refusal);
    return false;
  }
  out = text;
  return true;
}

}  // namespace

std::optional<int> parse_options(int argc, char* argv[], Settings& out) {
  // argv may hold no program name at all; the usage text still needs something to print.
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "flasher";
  optind = 0;  // full re-initialisation, so that the parser can run more than once
  size_t devices = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'C':
        out.corrupt = true;
        break;
      case 'd':
        // The counter, not an empty out.device, tells the first --device from later ones: with
        // "--device= --device=/dev/ttyS0" the empty path stays in device, the other goes to
        // more_devices, and the check after the loop refuses the run.
        if (devices++ == 0) {
          out.device = optarg;
        } else {
          out.more_devices.push_back(optarg);
        }
        break;
      case 'e':
        out.early = true;
        break;
      case 'X':
        out.extraverbose = true;
        // The detailed trace implies the ordinary verbose output. This flag is global, so it is
        // set whichever Settings object is being filled.
        verbose = true;
        break;
      case 'f':
        // Full and half duplex share one field, so the later of the two on the command line wins.
        out.halfduplex = false;
        break;
      case 'h':
        out.halfduplex = true;
        break;
      case 'i':
        out.input = optarg;
        break;
      case 'l':
        out.listen = true;
        break;
      case 'r':
        out.retry = true;
        break;
      case 'v':
        verbose = true;
        break;
      case 'V':
        fprintf(stderr, "version: %s\n", kVersion);
        return 1;
      // Reached by --help, and also for an unknown option or a missing argument, for which
      // getopt_long returns '?' after printing its own message.
      case '?':
        print_usage(program);
        return 1;
      case kReport:
        // "--report=" arrives as an empty string, which in Settings could not be told from the
        // option not being given.
        if (optarg[0] == '\0') {
          fprintf(stderr, "--report wants a file name\n");
          return 1;
        }
        out.report = optarg;
        break;
      case kList:
        out.list = true;
        break;
      case kStation:
        out.station = true;
        break;
      case kBurst:
        out.burst = true;
        break;
      case kFixture:
        out.fixture = true;
        break;
      case kCount:
        if (!parse_count(optarg, out.count)) {
          fprintf(stderr, "--count wants a number of boards, not '%s'\n", optarg);
          return 1;
        }
        break;
      case kTimeout:
        if (!parse_count(optarg, out.timeout)) {
          fprintf(stderr, "--timeout wants a number of seconds, not '%s'\n", optarg);
          return 1;
        }
        break;
      case kReset: {
        // As a string_view, the comparisons below look at the text; on the bare char pointer they
        // would compare addresses.
        const std::string_view line = optarg;
        if (line == "dtr") {
          out.reset = ModemLine::kDtr;
        } else if (line == "rts") {
          out.reset = ModemLine::kRts;
        } else if (line == "none") {
          // Not just the default restated: it cancels an earlier choice, as in "--reset=dtr
          // --reset=none".
          out.reset = ModemLine::kNone;
        } else {
          fprintf(stderr, "--reset wants dtr, rts or none, not '%s'\n", optarg);
          return 1;
        }
        break;
      }
      case kAddress: {
        // parse_address needs a plain integer to write to; the optional is set only after success,
        // because its having a value is what marks the input as a raw binary.
        uint32_t address = 0;
        if (!parse_address(optarg, address)) {
          fprintf(stderr, "--address wants a flash address from 0x40000 to 0xbffff, not '%s'\n",
                  optarg);
          return 1;
        }
        out.address = address;
        break;
      }
      case kRecords:
        if (!take_text(optarg, "--records wants a URL", out.records)) return 1;
        break;
      case kStationName:
        if (!take_text(optarg, "--station-name wants a name", out.station_name)) return 1;
        break;
      case kSpool:
        if (!take_text(optarg, "--spool wants a directory", out.spool)) return 1;
        break;
      default:
        break;
    }
  }
  // Comes before the checks below, so --list needs no device, input or --records; a malformed
  // option value has already ended the run in the loop.
  if (out.list) return std::nullopt;
  // Checked only now because --records may come after the options that depend on it: "--spool=d
  // --records=u" is as good as the reverse.
  for (const auto& [given, name] :
       {std::pair{&out.station_name, "--station-name"}, std::pair{&out.spool, "--spool"}}) {
    if (!given->empty() && out.records.empty()) {
      fprintf(stderr, "%s works only with --records\n", name);
      return 1;
    }
  }
  // One empty path among several devices refuses the whole run, rather than flashing the others
  // without it.
  bool empty_device = out.device.empty();
  for (const std::string& d : out.more_devices) empty_device = empty_device || d.empty();
  if (empty_device || out.input.empty()) {
    print_usage(program);
    return 1;
  }
  return std::nullopt;
}

const char* flasher_version() { return kVersion; }
