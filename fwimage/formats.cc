#include "fwimage/formats.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "imagelib/sys/fd.h"
#include "imagelib/sys/whole_file.h"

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

constexpr unsigned kHexFormat = 0;

// What other tools expect at the end of Intel HEX; the library's writer stops
// after the last data record.
constexpr char kEndOfFile[] = ":00000001FF\n";

// The library's C array, whose first line names it IMAGE, as a source file of
// its own: its include, the array under the caller's name, and its length.
bool c_source(const Image& img, const std::string& name, std::string& text) {
  static constexpr char kLibraryStart[] = "const uint8_t IMAGE[]";
  if (text.rfind(kLibraryStart, 0) != 0) return false;
  std::string macro = name + "_LENGTH";
  for (char& c : macro) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  text = "#include <stdint.h>\n\n#define " + macro + " " + std::to_string(img.high - img.base) +
         "u\n\nconst uint8_t " + name + "[]" + text.substr(sizeof kLibraryStart - 1);
  return true;
}

// The image in the format as fwimage puts it out, made in memory: the
// library's writer takes a descriptor, and what fwimage adds goes around it.
bool render(const Image& img, unsigned format, const std::string& c_name, std::string& text) {
  const UniqueFd mem(memfd_create("fwimage-output", MFD_CLOEXEC));
  if (!mem.valid() || !img.write(mem.get(), format) || lseek(mem.get(), 0, SEEK_SET) != 0 ||
      read_whole(mem.get(), text).status != WholeRead::kRead) {
    return false;
  }
  if (format == kHexFormat) text += kEndOfFile;
  return format != kCFormat || c_source(img, c_name, text);
}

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

bool write_image(const Command& cmd, const Image& img, unsigned format, const std::string& path,
                 const std::string& c_name) {
  OutputFile out(cmd, path);
  if (!out.ok()) return false;
  errno = 0;
  std::string text;
  if (!render(img, format, c_name, text)) {
    complain(cmd, "%s: cannot write: %s", path.c_str(), strerror(errno != 0 ? errno : EIO));
    return false;
  }
  return out.write_all(text) && out.commit();
}

}  // namespace fwimage
