#pragma once

// Loading an image file by its content, as the flasher and fwimage do: a raw
// binary when its flash address is given, else an ELF executable when the file
// starts with the ELF magic, else Intel HEX as other tools write it.

#include <cstdint>
#include <optional>
#include <string>

#include "imagelib/image/image.h"

// True when the file can be read and starts with 0x7F 'E' 'L' 'F'.
bool is_elf_file(const std::string& path);

enum class ImageKind { kElf, kHex, kRaw };

struct ImageLoad {
  ImageKind kind;
  bool loaded;   // the loader's result; an ELF load may be true with the image's ok cleared
  HexScan scan;  // for Intel HEX: what the reader saw
};

// read_raw at raw_address when given; else load_elf for an ELF file, else
// read_hex with the given layout (an ELF executable has one layout) and with
// type-04 and type-05 records.
ImageLoad load_image_file(Image& img, const std::string& path, bool signed_layout,
                          std::optional<uint32_t> raw_address = std::nullopt);
