/*
 * Picks one of the three Image loaders from the caller's address or the file's first four bytes,
 * and returns its result with the kind chosen.
 */
#include "imagelib/image/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "imagelib/sys/fd.h"

bool is_elf_file(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  uint8_t magic[4] = {};
  // A failed read gives -1, which as an unsigned value differs from 4, just as a short read does.
  return fd.get() >= 0 && read(fd.get(), magic, sizeof magic) == sizeof magic && magic[0] == 0x7F &&
         magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

ImageLoad load_image_file(Image& img, const std::string& path, bool signed_layout,
                          std::optional<uint32_t> raw_address) {
  if (raw_address) return {ImageKind::kRaw, img.read_raw(path, *raw_address, signed_layout), {}};
  // A file that cannot be opened counts as not ELF, so read_hex below reports the failure and
  // clears ok.
  if (is_elf_file(path)) return {ImageKind::kElf, img.load_elf(path), {}};
  ImageLoad load{ImageKind::kHex, false, {}};
  load.loaded = img.read_hex(path, signed_layout, HexRecords::kLinear, &load.scan);
  return load;
}
