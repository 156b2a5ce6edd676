// Prints the CRC-32 of a file's bytes with the installed crypto area alone:
// a consumer that needs neither libelf nor libusb.

#include <imagelib/crypto/crc32.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc != 2) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  CRC32 crc;
  crc.init();
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) crc.update(buf, n);
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return 1;
  printf("%08x\n", crc.result());
  return 0;
}
