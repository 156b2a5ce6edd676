/*
 * Turns the command line into an Options through one table, in which each long option is paired
 * with a function that checks its argument and stores it. parse_options gives getopt_long a copy
 * of that table in its own format, maps the value that comes back to a table index and calls the
 * function found there. Most of those functions are templates instantiated for one field, so a new
 * option usually needs a field, a table entry and a line of usage text. Parsing stops at the first
 * bad option, and fields set before it keep their new values.
 */
#include "options.h"

#include <getopt.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <type_traits>

namespace {

// A printf format whose only conversion takes the program's name, so a literal percent sign added
// to the text must be doubled.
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
    "  --stall-after N     once N transmissions are answered, suspend the host's output\n"
    "                      (its writes stop draining) and wait for it to give up\n"
    "  --banner TEXT       first output line (default \"bootsim boot loader\\r\\n\")\n"
    "  --preamble TEXT     stray bytes printed just before \"Bldr |\"\n"
    "  --after TEXT        output after the last frame\n"
    "  --farewell TEXT     output just before hanging up (--hangup-after)\n"
    "  --baud N            move bytes no faster than N baud (10 bits per byte)\n"
    "  --timeout SECONDS   give up after this long (default 30)\n"
    "  --no-watch          do not watch for the host's open: keep the slave open\n"
    "                      until the host's first byte\n"
    "  --help              this text\n"
    "TEXT may hold C escapes: \\n \\r \\t \\\\ \\xHH.\n"
    "Exit status: 0 transfer complete (or hung up as asked), 1 the host left early,\n"
    "2 bad command line or system error, 3 timed out.\n";

std::optional<unsigned long> to_number(const char* text, unsigned long max) {
  // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge value. Asking
  // for a digit first rules that out, and the empty string too.
  if (*text < '0' || *text > '9') return std::nullopt;
  // strtoul reports overflow through errno and leaves it alone on success, so an old value must be
  // cleared first.
  errno = 0;
  char* end = nullptr;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > max) return std::nullopt;
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How an option's argument goes into the options; false when it is bad.
using Apply = bool (*)(const char* arg, Options& o);

// The argument is ignored, being null for an option that takes none. A `value` of false lets
// --no-watch clear a field that starts out true.
template <bool Options::*field, bool value>
bool flag(const char*, Options& o) {
  o.*field = value;
  return true;
}

template <std::string Options::*field>
bool path(const char* arg, Options& o) {
  o.*field = arg;
  return true;
}

template <std::string Options::*field>
bool escaped(const char* arg, Options& o) {
  const auto t = unescape(arg);
  if (t) o.*field = *t;
  return t.has_value();
}

// `max` must fit the field's type, or the cast would cut the number short. For an optional field
// the cast builds an engaged optional, so "--hangup-after 0" stays distinct from not giving the
// option.
template <auto field, unsigned long max>
bool number(const char* arg, Options& o) {
  const auto n = to_number(arg, max);
  if (n) o.*field = static_cast<std::remove_reference_t<decltype(o.*field)>>(*n);
  return n.has_value();
}

bool list(const char* arg, Options& o) {
  std::string item;
  for (const char* p = arg;; ++p) {
    // The terminator closes an item just as a comma does, so "3,7" stores 3 at the comma and 7 at
    // the end. An empty item, as in "3,,7" or "3,", fails in to_number.
    if (*p == ',' || *p == '\0') {
      const auto n = to_number(item.c_str(), 0xFFFFFFFFul);
      if (!n) return false;
      o.bad_acks.insert(*n);
      item.clear();
      if (*p == '\0') return true;
    } else {
      item += *p;
    }
  }
}

bool seconds(const char* arg, Options& o) {
  char* end = nullptr;
  const double s = strtod(arg, &end);
  // Written as a negated range so that NaN, which strtod accepts and which fails both comparisons,
  // is refused along with infinity.
  if (end == arg || *end != '\0' || !(s > 0 && s <= 86400)) return false;
  o.timeout_s = s;
  return true;
}

struct Entry {
  const char* name;
  int has_arg;
  Apply apply;  // null for --help
};

// The options in the order getopt_long tries them.
const Entry kEntries[] = {
    {"pty-path", required_argument, path<&Options::pty_path_file>},
    {"flash", required_argument, path<&Options::flash_file>},
    {"received", required_argument, path<&Options::received_file>},
    {"halfduplex", no_argument, flag<&Options::halfduplex, true>},
    {"echo-r", no_argument, flag<&Options::echo_r, true>},
    {"repeat-echo", no_argument, flag<&Options::repeat_echo, true>},
    {"wrong-answer", no_argument, flag<&Options::wrong_answer, true>},
    {"wait-early", no_argument, flag<&Options::wait_early, true>},
    {"oops-delay", required_argument, number<&Options::oops_delay_ms, 10'000'000ul>},
    {"bad-ack", required_argument, list},
    {"hangup-after", required_argument, number<&Options::hangup_after, 0xFFFFFFFFul>},
    {"stall-after", required_argument, number<&Options::stall_after, 0xFFFFFFFFul>},
    {"banner", required_argument, escaped<&Options::banner>},
    {"preamble", required_argument, escaped<&Options::preamble>},
    {"after", required_argument, escaped<&Options::after>},
    {"farewell", required_argument, escaped<&Options::farewell>},
    {"baud", required_argument, number<&Options::baud, 10'000'000ul>},
    {"timeout", required_argument, seconds},
    {"no-watch", no_argument, flag<&Options::watch, false>},
    {"help", no_argument, nullptr},
};
constexpr size_t kCount = std::size(kEntries);
// getopt_long returns an entry's index plus this, above every short option.
constexpr int kFirstValue = 256;

// getopt_long's view of kEntries, ending in the all-zero entry.
std::array<option, kCount + 1> long_options() {
  std::array<option, kCount + 1> out{};
  for (size_t i = 0; i < kCount; ++i) {
    // With a null flag pointer getopt_long returns the last member instead of storing it: "flash",
    // at index 1, comes back as 257.
    out[i] = {kEntries[i].name, kEntries[i].has_arg, nullptr, kFirstValue + static_cast<int>(i)};
  }
  return out;
}

}  // namespace

std::optional<std::string> unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the character after the backslash; a backslash that ends the text has none and is
    // malformed.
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
        // Exactly two digits are needed: "\x41" gives 4 * 16 + 1 = 65, while "\x4" at the end of
        // the text is refused.
        const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Stops on the second digit, since the loop's own increment moves past it.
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
  const auto table = long_options();
  for (;;) {
    // getopt_long also accepts an unambiguous prefix, such as --fl for --flash, so a new option's
    // name can make a shortened one ambiguous.
    const int opt = getopt_long(argc, argv, "", table.data(), nullptr);
    if (opt == -1) break;
    const size_t i = static_cast<size_t>(opt - kFirstValue);
    if (opt < kFirstValue || i >= kCount) {  // '?': getopt_long has complained
      fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
    const Entry& entry = kEntries[i];
    // Help takes effect when its turn comes: a bad option before it still fails, and whatever
    // follows is not examined.
    if (entry.apply == nullptr) {
      printf(kUsage, argv[0]);
      return 0;
    }
    // optarg is non-null when this message is printed, because the functions for options without
    // an argument always succeed.
    if (!entry.apply(optarg, options)) {
      fprintf(stderr, "%s: bad argument '%s' for --%s\n", argv[0], optarg, entry.name);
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
