#include "flasher/settings.h"

#include <getopt.h>

#include <cstdio>

#include "common/verbose.h"

Settings settings;

namespace {

// Build version shown by --version.
constexpr char kVersion[] = "1.5 28001e4";

// Order and letters are part of the command line's contract.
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
    {nullptr, 0, nullptr, 0},
};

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
          "[--version] to show image build version\n",
          program);
}

}  // namespace

std::optional<int> parse_options(int argc, char* argv[], Settings& out) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "flasher";
  optind = 0;  // full re-initialisation, so that the parser can run more than once
  for (;;) {
    const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'C':
        out.corrupt = true;
        break;
      case 'd':
        out.device = optarg;
        break;
      case 'e':
        out.early = true;
        break;
      case 'X':
        out.extraverbose = true;
        verbose = true;
        break;
      case 'f':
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
      case '?':
        print_usage(program);
        return 1;
      default:
        break;
    }
  }
  if (out.device.empty() || out.input.empty()) {
    print_usage(program);
    return 1;
  }
  return std::nullopt;
}
