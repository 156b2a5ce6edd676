// Loads an Intel HEX file with the installed image area and prints the
// CRC-32 of its image proper, as `fwimage crc` does.

#include <imagelib/crypto/crc32.h>
#include <imagelib/image/image.h>

#include <cstdio>
#include <memory>

int main(int argc, char* argv[]) {
  if (argc != 2) return 2;
  auto img = std::make_unique<Image>();
  if (!img->read_hex(argv[1], true)) return 1;
  CRC32 crc;
  crc.init();
  crc.update(img->mem + img->base, static_cast<size_t>(img->high - img->base));
  printf("%08x\n", crc.result());
  return 0;
}
