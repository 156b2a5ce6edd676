#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// An open stdio stream, closed when dropped; the image's file operations hold theirs in one.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// The device's flash window 0x40000..0xBFFFF as one fixed buffer plus the
// bounds of what was loaded. A plain structure: the library's operations read
// and write its members directly.
struct Image {
  static constexpr uint32_t kFlashBase = 0x40000;  // flash address of mem[0]
  static constexpr int32_t kSize = 0x80000;        // 512 KiB

  // Cleared by load errors (by the ELF loader only for bytes past the buffer);
  // never set again.
  bool ok = true;
  uint8_t mem[kSize];           // index i holds flash address 0x40000 + i; 0xFF is erased
  int32_t low = kSize;          // lowest index written (kSize: nothing written)
  int32_t high = 0;             // after a load: end of the image, a multiple of 2048
  int32_t base = 0;             // index where the image proper (its header) begins
  uint64_t ro_base = 0x840000;  // flash address of the loaded image's start
  uint64_t rx_base = 0x840000;  // flash address of the executable part
  uint64_t ro_end = 0;          // flash address just past the loaded image
  uint64_t rx_end = 0;          // flash address just past the executable part

  Image();

  // Stores one byte; an index outside the buffer is reported and clears ok.
  void put(int32_t index, uint8_t value);
  // Overwrites mem from /dev/urandom; the bounds are left alone.
  void fill_random();

  // Intel HEX loader (image_hex.cc). signed_layout chooses where the image begins.
  bool read_hex(const std::string& path, bool signed_layout);
  int hex_digit(char c);
  int hex8(const char*& cursor);
  int hex16(const char*& cursor);

  // ELF loader (image_elf.cc).
  bool load_elf(const std::string& path);

  // Writers (image_write.cc). format: 0 Intel HEX, 1 raw binary, 2 C array,
  // 3 word dump. False when the file cannot be opened, written or closed.
  bool write(const std::string& path, unsigned format) const;
  void write_hex(FILE* out) const;
  void pad(uint32_t word);
  void pad_random();
};
