// fwimage convert: an image in another output format, optionally padded.

#include <cstring>
#include <string>
#include <vector>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "fwimage/formats.h"

namespace fwimage {

namespace {

// Collects the options into optionals, so that "not given" stays distinct from any value, then
// checks them against one another, loads the image, pads it in memory and writes it out. Conflicts
// visible from the command line alone are refused before the image is loaded. The bound on
// --pad-to that depends on the image's own end is checked after loading and before padding. OUT is
// opened in the last step, so a run refused earlier leaves it as it was.
const Command kConvert = {
    "convert",
    "Usage: fwimage convert IN OUT [-f hex|bin|c|dump] [--name NAME]\n"
    "                      [--pad WORD | --pad-random] [--pad-to ADDR] [--address ADDR]\n"
    "                      [--plain] [-v]\n"
    "Writes the image proper of IN (ELF or Intel HEX) to OUT. The format comes from OUT's\n"
    "extension (.hex, .bin, .c or .h, .txt) unless -f names it.\n"
    "  -f, --format FORMAT  hex (Intel HEX), bin (raw), c (C array), dump (word dump)\n"
    "  --name NAME          the C array's name (default IMAGE); its length is NAME_LENGTH\n"
    "  --pad WORD           fill from the image's end to the end of flash with WORD\n"
    "  --pad-random         the same with pseudo-random words\n"
    "  --pad-to ADDR        with --pad or --pad-random: fill up to flash address ADDR\n"
    "  --address ADDR       IN is a raw binary starting at flash address ADDR\n"
    "  --plain              load Intel HEX or a raw binary with the unsigned layout\n"
    "  -v, --verbose        the library's diagnostics on stderr\n"
    "  -h, --help, --version\n"};

// kFormat is the letter of -f itself. The long-only options count up from 0x200 to 0x204, above
// any character code and below kAddressId (0x400), so one switch can tell them all apart.
enum { kFormat = 'f', kPad = 0x200, kPadRandom, kPadTo, kName, kPlain };

// One past the last flash byte: 0x40000 plus 512 KiB (0x80000) gives 0xC0000. It is a valid
// --pad-to value, since the end of an image is exclusive.
constexpr uint64_t kFlashEnd = uint64_t{Image::kFlashBase} + Image::kSize;

}  // namespace

int run_convert(int argc, char* argv[]) {
  std::optional<unsigned> format;
  std::optional<uint32_t> pad;
  std::optional<uint64_t> pad_to;
  std::optional<std::string> name;
  bool pad_random = false;
  bool plain = false;
  std::optional<uint32_t> address;
  std::vector<std::string> files;
  const auto handle = [&](int id, const char* arg) {
    uint64_t n = 0;
    switch (id) {
      case kAddressId:
        return parse_address(kConvert, arg, address);
      case kFormat:
        format = format_by_name(kConvert, arg);
        return format.has_value();
      case kPad:
        if (!parse_number(kConvert, "--pad", arg, 0, 0xFFFFFFFF, n)) return false;
        pad = static_cast<uint32_t>(n);
        return true;
      case kPadRandom:
        pad_random = true;
        return true;
      case kPadTo:
        if (!parse_number(kConvert, "--pad-to", arg, Image::kFlashBase, kFlashEnd, n)) return false;
        pad_to = n;
        return true;
      case kName:
        name.emplace();
        return parse_identifier(kConvert, "--name", arg, *name);
      // Of the ids in the option table below, kPlain is the one left. A new option needs its own
      // case, or it would silently act as --plain.
      default:
        plain = true;
        return true;
    }
  };
  if (auto done = parse(kConvert, argc, argv,
                        {{"format", required_argument, nullptr, kFormat},
                         {"pad", required_argument, nullptr, kPad},
                         {"pad-random", no_argument, nullptr, kPadRandom},
                         {"pad-to", required_argument, nullptr, kPadTo},
                         {"name", required_argument, nullptr, kName},
                         {"plain", no_argument, nullptr, kPlain},
                         kAddressOption},
                        handle, 2, 2, files)) {
    return *done;
  }
  if (pad && pad_random) {
    complain(kConvert, "--pad and --pad-random exclude each other");
    return kError;
  }
  if (pad_to && !pad && !pad_random) {
    complain(kConvert, "--pad-to needs --pad WORD or --pad-random");
    return kError;
  }
  // The fill goes word by word.
  if (pad_to && *pad_to % 4 != 0) {
    complain(kConvert, "--pad-to: 0x%05lx is not a multiple of 4",
             static_cast<unsigned long>(*pad_to));
    return kError;
  }
  // An explicit -f wins, and OUT's extension is then not looked at, so OUT may have any name. On
  // failure the lookup has already complained.
  if (!format) format = format_by_extension(kConvert, files[1]);
  if (!format) return kError;
  // This has to wait until the format is settled, because C may have been chosen by OUT's
  // extension alone.
  if (name && *format != kCFormat) {
    complain(kConvert, "--name goes with the C format (-f c, or OUT ending in .c or .h)");
    return kError;
  }

  const ImagePtr img = new_image();
  if (!load_image(kConvert, files[0], plain, address, *img)) return kError;
  // img->high is an offset into the buffer, so the flash base is added before comparing. With high
  // 0x12340 the image ends at 0x52340: --pad-to 0x52340 passes and adds nothing, while 0x52000
  // would cut data off and is refused.
  if (pad_to && *pad_to < Image::kFlashBase + static_cast<uint64_t>(img->high)) {
    complain(kConvert, "--pad-to: 0x%05lx lies inside the image, which ends at 0x%05lx",
             static_cast<unsigned long>(*pad_to),
             static_cast<unsigned long>(Image::kFlashBase + img->high));
    return kError;
  }
  if (pad) img->pad(*pad);
  if (pad_random) img->pad_random();
  // Both fill to the end of flash; the image then ends where it was asked to.
  if (pad_to) img->high = static_cast<int32_t>(*pad_to - Image::kFlashBase);
  return write_image(kConvert, *img, *format, files[1], name.value_or("IMAGE")) ? kDone : kError;
}

}  // namespace fwimage
