#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr char kUsage[] =
    "Usage: %s [options]\n"
    "A simulated boot loader on a pseudo-terminal; prints \"pty: PATH\" on stdout.\n"
    "  --pty-path FILE     also write the slave's path to FILE (atomically)\n"
    "  --flash FILE        save the 512 KiB flash image to FILE at the end\n"
    "  --received FILE     log each transmission and the rescue request to FILE\n"
    "  --halfduplex        echo every byte received\n"
    "  --echo-r            echo the rescue request even in full duplex\n"
    "  --repeat-echo       send the echo \"r\" again after \"oops?|\"\n"
    "  --wrong-answer      answer the rescue request with \"escuX\"\n"
    "  --wait-early        print \"oops?|\" only after the rescue request came\n"
    "  --oops-delay MS     otherwise wait MS ms for an early request (default 100)\n"
    "  --bad-ack LIST      damage the ack of these transmissions (0-based, comma-separated)\n"
    "  --hangup-after N    hang up once N transmissions have been answered\n"
    "  --banner TEXT       first output line (default \"bootsim boot loader\\r\\n\")\n"
    "  --preamble TEXT     stray bytes printed just before \"Bldr |\"\n"
    "  --after TEXT        output after the last frame\n"
    "  --baud N            move bytes no faster than N baud (10 bits per byte)\n"
    "  --timeout SECONDS   give up after this long (default 30)\n"
    "  --no-watch          do not watch for the host's open: keep the slave open\n"
    "                      until the host's first byte\n"
    "  --help              this text\n"
    "TEXT may hold C escapes: \\n \\r \\t \\\\ \\xHH.\n"
    "Exit status: 0 transfer complete (or hung up as asked), 1 the host left early,\n"
    "2 bad command line or system error, 3 timed out.\n";

enum Opt {
  kPtyPath = 256,
  kFlash,
  kReceived,
  kHalfduplex,
  kEchoR,
  kRepeatEcho,
  kWrongAnswer,
  kWaitEarly,
  kOopsDelay,
  kBadAck,
  kHangupAfter,
  kBanner,
  kPreamble,
  kAfter,
  kBaud,
  kTimeout,
  kNoWatch,
  kHelp,
};

const option kLongOptions[] = {
    {"pty-path", required_argument, nullptr, kPtyPath},
    {"flash", required_argument, nullptr, kFlash},
    {"received", required_argument, nullptr, kReceived},
    {"halfduplex", no_argument, nullptr, kHalfduplex},
    {"echo-r", no_argument, nullptr, kEchoR},
    {"repeat-echo", no_argument, nullptr, kRepeatEcho},
    {"wrong-answer", no_argument, nullptr, kWrongAnswer},
    {"wait-early", no_argument, nullptr, kWaitEarly},
    {"oops-delay", required_argument, nullptr, kOopsDelay},
    {"bad-ack", required_argument, nullptr, kBadAck},
    {"hangup-after", required_argument, nullptr, kHangupAfter},
    {"banner", required_argument, nullptr, kBanner},
    {"preamble", required_argument, nullptr, kPreamble},
    {"after", required_argument, nullptr, kAfter},
    {"baud", required_argument, nullptr, kBaud},
    {"timeout", required_argument, nullptr, kTimeout},
    {"no-watch", no_argument, nullptr, kNoWatch},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

std::optional<unsigned long> to_number(const char* text, unsigned long max) {
  if (*text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > max) return std::nullopt;
  return value;
}

bool parse_list(const char* text, std::set<unsigned long>& out) {
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      const auto n = to_number(item.c_str(), 0xFFFFFFFFul);
      if (!n) return false;
      out.insert(*n);
      item.clear();
      if (*p == '\0') return true;
    } else {
      item += *p;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Applies one option; false when its argument is bad.
bool apply(int opt, const char* arg, Options& o) {
  switch (opt) {
    case kPtyPath:
      o.pty_path_file = arg;
      return true;
    case kFlash:
      o.flash_file = arg;
      return true;
    case kReceived:
      o.received_file = arg;
      return true;
    case kHalfduplex:
      o.halfduplex = true;
      return true;
    case kEchoR:
      o.echo_r = true;
      return true;
    case kRepeatEcho:
      o.repeat_echo = true;
      return true;
    case kWrongAnswer:
      o.wrong_answer = true;
      return true;
    case kWaitEarly:
      o.wait_early = true;
      return true;
    case kNoWatch:
      o.watch = false;
      return true;
    case kBadAck:
      return parse_list(arg, o.bad_acks);
    case kBanner:
    case kPreamble:
    case kAfter: {
      const auto text = unescape(arg);
      if (!text) return false;
      (opt == kBanner ? o.banner : opt == kPreamble ? o.preamble : o.after) = *text;
      return true;
    }
    case kOopsDelay:
    case kHangupAfter:
    case kBaud: {
      const auto n = to_number(arg, opt == kHangupAfter ? 0xFFFFFFFFul : 10'000'000ul);
      if (!n) return false;
      if (opt == kOopsDelay) o.oops_delay_ms = static_cast<unsigned>(*n);
      if (opt == kHangupAfter) o.hangup_after = *n;
      if (opt == kBaud) o.baud = static_cast<unsigned>(*n);
      return true;
    }
    case kTimeout: {
      char* end = nullptr;
      const double s = strtod(arg, &end);
      if (end == arg || *end != '\0' || !(s > 0 && s <= 86400)) return false;
      o.timeout_s = s;
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<int> parse_options(int argc, char* argv[], Options& options) {
  for (;;) {
    int index = 0;
    const int opt = getopt_long(argc, argv, "", kLongOptions, &index);
    if (opt == -1) break;
    if (opt == kHelp) {
      printf(kUsage, argv[0]);
      return 0;
    }
    if (opt == '?') {
      fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
    if (!apply(opt, optarg, options)) {
      fprintf(stderr, "%s: bad argument '%s' for --%s\n", argv[0], optarg,
              kLongOptions[index].name);
      return 2;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
    fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  return std::nullopt;
}
