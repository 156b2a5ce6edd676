#pragma once

// Loading an image file by its content: an ELF executable when the file starts
// with the ELF magic, Intel HEX otherwise.

#include <string>

#include "imagelib/image/image.h"

// True when the file can be read and starts with 0x7F 'E' 'L' 'F'.
bool is_elf_file(const std::string& path);

// load_elf for an ELF file, else read_hex with the given layout (an ELF
// executable has one layout). True only for a clean load: an ELF load that
// dropped bytes outside the buffer (ok cleared) counts as failed.
bool load_image_file(Image& img, const std::string& path, bool signed_layout);
