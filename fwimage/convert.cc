// fwimage convert: an image in another output format, optionally padded.

#include <cstring>
#include <string>
#include <vector>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "fwimage/formats.h"

namespace fwimage {

namespace {

const Command kConvert = {
    "convert",
    "Usage: fwimage convert IN OUT [-f hex|bin|c|dump] [--pad WORD | --pad-random]\n"
    "                       [--address ADDR] [--plain] [-v]\n"
    "Writes the image proper of IN (ELF or Intel HEX) to OUT. The format comes from OUT's\n"
    "extension (.hex, .bin, .c or .h, .txt) unless -f names it.\n"
    "  -f, --format FORMAT  hex (Intel HEX), bin (raw), c (C array), dump (word dump)\n"
    "  --pad WORD           fill from the image's end to the end of flash with WORD\n"
    "  --pad-random         the same with pseudo-random words\n"
    "  --address ADDR       IN is a raw binary starting at flash address ADDR\n"
    "  --plain              load Intel HEX or a raw binary with the unsigned layout\n"
    "  -v, --verbose        the library's diagnostics on stderr\n"
    "  -h, --help, --version\n"};

enum { kFormat = 'f', kPad = 0x200, kPadRandom, kPlain };

}  // namespace

int run_convert(int argc, char* argv[]) {
  std::optional<unsigned> format;
  std::optional<uint32_t> pad;
  bool pad_random = false;
  bool plain = false;
  std::optional<uint32_t> address;
  std::vector<std::string> files;
  const auto handle = [&](int id, const char* arg) {
    uint64_t word = 0;
    switch (id) {
      case kAddressId:
        return parse_address(kConvert, arg, address);
      case kFormat:
        format = format_by_name(kConvert, arg);
        return format.has_value();
      case kPad:
        if (!parse_number(kConvert, "--pad", arg, 0, 0xFFFFFFFF, word)) return false;
        pad = static_cast<uint32_t>(word);
        return true;
      case kPadRandom:
        pad_random = true;
        return true;
      default:
        plain = true;
        return true;
    }
  };
  if (auto done = parse(kConvert, argc, argv,
                        {{"format", required_argument, nullptr, kFormat},
                         {"pad", required_argument, nullptr, kPad},
                         {"pad-random", no_argument, nullptr, kPadRandom},
                         {"plain", no_argument, nullptr, kPlain},
                         kAddressOption},
                        handle, 2, 2, files)) {
    return *done;
  }
  if (pad && pad_random) {
    complain(kConvert, "--pad and --pad-random exclude each other");
    return kError;
  }
  if (!format) format = format_by_extension(kConvert, files[1]);
  if (!format) return kError;

  const ImagePtr img = new_image();
  if (!load_image(kConvert, files[0], plain, address, *img)) return kError;
  if (pad) img->pad(*pad);
  if (pad_random) img->pad_random();
  return write_image(kConvert, *img, *format, files[1]) ? kDone : kError;
}

}  // namespace fwimage
