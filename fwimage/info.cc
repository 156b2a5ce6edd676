// fwimage info and fwimage crc: what an image holds.

#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "fwimage/header.h"
#include "imagelib/crypto/crc32.h"
#include "imagelib/crypto/sha256.h"
#include "imagelib/sys/hex.h"

namespace fwimage {

namespace {

// Both commands load one image and measure the bytes from base up to, but not including, high. For
// info, collect turns the image into a list of fields, each holding its value ready for both
// output forms, and run_info then prints the list as lines or as one JSON object. The list is
// complete before the first character is printed, so a failed hash leaves no partial report on
// stdout. Header fields are added when the size stored in the header matches the image. The crc
// command shares the checksum helper and prints that value alone.
const Command kInfo = {
    "info",
    "Usage: fwimage info FILE [--address ADDR] [--plain] [--json] [-v]\n"
    "Prints the bounds, size, CRC-32 and SHA-256 of an image (ELF or Intel HEX, told\n"
    "apart by the ELF magic) and, when it starts with a signed header, its fields.\n"
    "An ELF image that lost bytes past the end of flash is shown with ok false, exit 1.\n"
    "  --address ADDR  FILE is a raw binary starting at flash address ADDR\n"
    "  --plain    load Intel HEX or a raw binary with the unsigned layout (header area\n"
    "             before the data)\n"
    "  --json     print one JSON object instead of lines\n"
    "  -v, --verbose  the library's load diagnostics on stderr\n"
    "  -h, --help, --version\n"};

const Command kCrc = {"crc",
                      "Usage: fwimage crc FILE [--address ADDR] [--plain] [-v]\n"
                      "Prints the CRC-32 (IEEE 802.3) of the image proper as 8 hex digits.\n"
                      "  --address ADDR  FILE is a raw binary starting at flash address ADDR\n"
                      "  --plain    load Intel HEX or a raw binary with the unsigned layout\n"
                      "  -v, --verbose  the library's load diagnostics on stderr\n"
                      "  -h, --help, --version\n"};

enum { kPlain = 0x200, kJson };

// The range is half-open: base 0x4000 and high 0x5000 cover 0x1000 bytes. It relies on high not
// being below base, as a negative difference would turn into a huge size_t.
uint32_t image_crc(const Image& img) {
  CRC32 crc;
  crc.init();
  crc.update(img.mem + img.base, static_cast<size_t>(img.high - img.base));
  return crc.result();
}

// One field of the report: its name and its value, as text for the line form
// and as a JSON value (a number, true/false, or a quoted string).
struct Field {
  std::string name;
  std::string text;
  // Printed as it stands, so a string must already carry its quotes.
  std::string json;
};

// The format must consume exactly one uint64_t, hence the PRI macros in the callers. 32 bytes are
// enough for the formats used here: the longest decimal value has 20 digits.
std::string printed(const char* fmt, uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// JSON has no hex numbers, so the JSON form is decimal whatever fmt says: 0x4000 shown by address
// becomes 0x00004000 as text and 16384 in JSON.
Field number(const char* name, uint64_t v, const char* fmt) {
  return {name, printed(fmt, v), printed("%" PRIu64, v)};
}

Field address(const char* name, uint64_t v) { return number(name, v, "0x%08" PRIx64); }

// Nothing is escaped here. The callers pass hex digits, and a value that could hold a quote or a
// backslash would break the JSON.
Field text(const char* name, const std::string& v) { return {name, v, "\"" + v + "\""}; }

// The significant bytes of the stored modulus, big-endian, and its bit count.
std::pair<std::vector<uint8_t>, unsigned> modulus_of(const uint8_t* h) {
  constexpr signed_header::Span kModulus = signed_header::kKeyModulus;
  std::vector<uint8_t> be(kModulus.size);
  // The header stores the modulus little-endian in a field of fixed width. Once reversed, the
  // unused high bytes of a shorter key come first, as zeros, and can be stripped from the front.
  reversed(h + kModulus.at, kModulus.size, be.data());
  size_t lead = 0;
  while (lead < be.size() && be[lead] == 0) ++lead;
  be.erase(be.begin(), be.begin() + static_cast<std::ptrdiff_t>(lead));
  // Starts from whole bytes and takes off one bit for each leading zero bit of the top byte. The
  // bytes 01 00 01 start at 24; 0x01 needs seven shifts to reach 0x80, which leaves 17.
  unsigned bits = static_cast<unsigned>(be.size()) * 8;
  // An all-zero modulus has been stripped to nothing and reports 0 bits. Otherwise the first byte
  // is nonzero, which is what makes the loop end.
  if (!be.empty()) {
    for (uint8_t top = be[0]; (top & 0x80) == 0; top = static_cast<uint8_t>(top << 1)) --bits;
  }
  return {be, bits};
}

// After a false return out may already hold the general fields, so the caller must not print it.
bool collect(const Command& cmd, const Image& img, std::vector<Field>& out) {
  const uint8_t* proper = img.mem + img.base;
  const auto size = static_cast<size_t>(img.high - img.base);
  uint8_t digest[32];
  if (!sha256(proper, size, digest)) {
    complain(cmd, "cannot compute SHA-256");
    return false;
  }
  // The casts go through 32 bits so that a negative offset would show as eight hex digits instead
  // of being sign-extended to sixteen. The CRC is a text field, which keeps its leading zeros in
  // JSON too.
  out = {address("low", static_cast<uint32_t>(img.low)),
         address("high", static_cast<uint32_t>(img.high)),
         address("base", static_cast<uint32_t>(img.base)),
         address("ro_base", img.ro_base),
         address("rx_base", img.rx_base),
         address("ro_end", img.ro_end),
         address("rx_end", img.rx_end),
         {"ok", img.ok ? "true" : "false", img.ok ? "true" : "false"},
         number("size", size, "%" PRIu64),
         text("crc32", printed("%08" PRIx64, image_crc(img))),
         text("sha256", lower_hex(digest, sizeof digest)),
         {"signed", "no", "false"}};
  if (!has_signed_header(img)) return true;
  // Replaces the "signed" entry, which therefore has to stay last in the list above.
  out.back() = {"signed", "yes", "true"};
  const SignedHeader f = signed_header::decode(proper);
  const auto [modulus, bits] = modulus_of(proper);
  uint8_t modulus_digest[32];
  // Hashes the stripped big-endian bytes, so the digest identifies the key's number and does not
  // depend on the width of the header field.
  if (!sha256(modulus.data(), modulus.size(), modulus_digest)) {
    complain(cmd, "cannot compute SHA-256");
    return false;
  }
  uint8_t r[32], s[32];
  // r and s keep their full 32 bytes, leading zeros included, unlike the modulus.
  reversed(proper + signed_header::kEcdsaR.at, sizeof r, r);
  reversed(proper + signed_header::kEcdsaS.at, sizeof s, s);
  const std::vector<Field> header = {
      number("image_size", f.image_size, "0x%08" PRIx64),
      number("key_n0inv", f.key_n0inv, "0x%08" PRIx64),
      number("modulus_bits", bits, "%" PRIu64),
      text("modulus_sha256", lower_hex(modulus_digest, sizeof modulus_digest)),
      text("img_hash_word", lower_hex(f.img_hash_word, sizeof f.img_hash_word)),
      text("fuses_hash_word", lower_hex(f.fuses_hash_word, sizeof f.fuses_hash_word)),
      text("info_hash_word", lower_hex(f.info_hash_word, sizeof f.info_hash_word)),
      number("ecdsa_type", f.ecdsa_type, "%" PRIu64),
      text("ecdsa_r", lower_hex(r, sizeof r)),
      text("ecdsa_s", lower_hex(s, sizeof s)),
      number("swap_size", f.swap_size, "%" PRIu64),
      number("swap_offset", f.swap_offset, "0x%05" PRIx64),
  };
  out.insert(out.end(), header.begin(), header.end());
  return true;
}

}  // namespace

int run_info(int argc, char* argv[]) {
  bool plain = false;
  bool json = false;
  std::optional<uint32_t> address;
  std::vector<std::string> files;
  const auto handle = [&](int id, const char* arg) {
    // Any id other than the address is one of the two flags, so a further option would need its
    // own test before the next line.
    if (id == kAddressId) return parse_address(kInfo, arg, address);
    (id == kPlain ? plain : json) = true;
    return true;
  };
  if (auto done = parse(kInfo, argc, argv,
                        {{"plain", no_argument, nullptr, kPlain},
                         {"json", no_argument, nullptr, kJson},
                         kAddressOption},
                        handle, 1, 1, files)) {
    return *done;
  }
  const ImagePtr img = new_image();
  // An image that lost bytes outside the flash buffer is still shown, with ok false.
  if (!load_image(kInfo, files[0], plain, address, *img, true)) return kError;
  std::vector<Field> fields;
  if (!collect(kInfo, *img, fields)) return kError;
  if (json) {
    std::string line = "{";
    for (const Field& f : fields) {
      // A length above 1 means that a field already follows the opening brace, so the comma goes
      // before every field but the first.
      if (line.size() > 1) line += ", ";
      line += "\"" + f.name + "\": " + f.json;
    }
    printf("%s}\n", line.c_str());
  } else {
    // The longest name, fuses_hash_word, takes 16 columns with its colon, so a width of 17 still
    // leaves a space before the value. A longer name would run into its value.
    for (const Field& f : fields) printf("%-17s%s\n", (f.name + ":").c_str(), f.text.c_str());
  }
  // The report is printed in full even when ok is false; the status then tells a script that bytes
  // were lost.
  return img->ok ? kDone : kFailed;
}

int run_crc(int argc, char* argv[]) {
  bool plain = false;
  std::optional<uint32_t> address;
  std::vector<std::string> files;
  const auto handle = [&](int id, const char* arg) {
    if (id == kAddressId) return parse_address(kCrc, arg, address);
    // The assignment yields true, which tells parse to go on.
    return plain = true;
  };
  if (auto done = parse(kCrc, argc, argv, {{"plain", no_argument, nullptr, kPlain}, kAddressOption},
                        handle, 1, 1, files)) {
    return *done;
  }
  const ImagePtr img = new_image();
  // Without the last argument that run_info passes, an ELF image that lost bytes is refused here,
  // since a bare checksum could not show that it covers part of the data.
  if (!load_image(kCrc, files[0], plain, address, *img)) return kError;
  printf("%08x\n", image_crc(*img));
  return kDone;
}

}  // namespace fwimage
