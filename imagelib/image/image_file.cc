#include "imagelib/image/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "imagelib/sys/fd.h"

bool is_elf_file(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  uint8_t magic[4] = {};
  return fd.get() >= 0 && read(fd.get(), magic, sizeof magic) == sizeof magic && magic[0] == 0x7F &&
         magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

bool load_image_file(Image& img, const std::string& path, bool signed_layout) {
  if (is_elf_file(path)) return img.load_elf(path) && img.ok;
  return img.read_hex(path, signed_layout);
}
