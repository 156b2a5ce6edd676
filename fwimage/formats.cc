#include "fwimage/formats.h"

#include <cerrno>
#include <cstring>

namespace fwimage {

namespace {

struct Format {
  const char* name;
  const char* extension;
  unsigned number;  // Image::write's format
};

constexpr Format kFormats[] = {
    {"hex", ".hex", 0}, {"bin", ".bin", 1}, {"c", ".c", 2}, {"c", ".h", 2}, {"dump", ".txt", 3},
};

}  // namespace

std::optional<unsigned> format_by_name(const Command& cmd, const char* name) {
  for (const Format& f : kFormats) {
    if (strcmp(f.name, name) == 0) return f.number;
  }
  complain(cmd, "--format: unknown format '%s' (hex, bin, c or dump)", name);
  return std::nullopt;
}

std::optional<unsigned> format_by_extension(const Command& cmd, const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string ext = path.substr(dot);
    for (const Format& f : kFormats) {
      if (ext == f.extension) return f.number;
    }
  }
  complain(cmd, "%s: no format for this extension (.hex, .bin, .c, .h, .txt); give -f",
           path.c_str());
  return std::nullopt;
}

bool write_image(const Command& cmd, const Image& img, unsigned format, const std::string& path) {
  OutputFile out(cmd, path);
  if (!out.ok()) return false;
  errno = 0;
  if (!img.write(out.temp_path(), format)) {
    complain(cmd, "%s: cannot write: %s", path.c_str(), strerror(errno != 0 ? errno : EIO));
    return false;
  }
  return out.commit();
}

}  // namespace fwimage
