#pragma once

// The output formats of the image writers by name and by file extension, and
// writing an image through a temporary file.

#include <optional>
#include <string>

#include "fwimage/cli.h"
#include "imagelib/image/image.h"

namespace fwimage {

// The writer's format number for hex, bin, c or dump; nothing, after a complaint, otherwise.
std::optional<unsigned> format_by_name(const Command& cmd, const char* name);

// The format for a path's extension (.hex, .bin, .c, .h, .txt); nothing, after a complaint.
std::optional<unsigned> format_by_extension(const Command& cmd, const std::string& path);

// Writes the image proper to path in the format; false after a complaint.
bool write_image(const Command& cmd, const Image& img, unsigned format, const std::string& path);

}  // namespace fwimage
