// Output formats of the image (Intel HEX, raw binary, C array, word dump) and
// padding to the end of the buffer.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "common/endian.h"
#include "common/hex.h"
#include "common/image.h"

namespace {

// The buffer indexes [begin, end) of the image proper that lie inside mem.
// Bounds outside the buffer (a negative base, high past its end) are cut to
// it, so no writer reads outside mem; begin >= end means nothing to write.
struct Extent {
  int32_t begin;
  int32_t end;
  bool empty() const { return begin >= end; }
};

Extent image_extent(const Image& img) {
  return {std::clamp(img.base, 0, Image::kSize), std::clamp(img.high, 0, Image::kSize)};
}

// Collects text in a fixed buffer and hands it to the stream in big chunks.
class TextSink {
 public:
  explicit TextSink(FILE* out) : out_(out) {}
  ~TextSink() { flush(); }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  // Room for at least n more characters at the returned position; commit them after.
  char* reserve(size_t n) {
    if (kCapacity - used_ < n) flush();
    return buf_ + used_;
  }
  void commit(char* end) { used_ = static_cast<size_t>(end - buf_); }
  void append(const char* text) {
    const size_t n = std::strlen(text);
    commit(std::copy(text, text + n, reserve(n)));
  }
  void flush() {
    if (used_ > 0) std::fwrite(buf_, 1, used_, out_);
    used_ = 0;
  }

 private:
  static constexpr size_t kCapacity = 64 * 1024;
  FILE* out_;
  size_t used_ = 0;
  char buf_[kCapacity];
};

// Longest Intel HEX record this writer makes: ":" count(2) offset(4) type(2)
// 16 data bytes(32) checksum(2) "\n".
constexpr size_t kMaxRecord = 1 + 2 + 4 + 2 + 32 + 2 + 1;

// Appends one record of the given type, offset and data, with its checksum.
char* put_record(char* out, uint8_t type, uint16_t offset, const uint8_t* data, size_t n) {
  const auto count = static_cast<uint8_t>(n);
  const auto off_hi = static_cast<uint8_t>(offset >> 8);
  const auto off_lo = static_cast<uint8_t>(offset);
  unsigned sum = count + off_hi + off_lo + type;
  *out++ = ':';
  out = put_hex_pair(out, count);
  out = put_hex_pair(out, off_hi);
  out = put_hex_pair(out, off_lo);
  out = put_hex_pair(out, type);
  for (size_t k = 0; k < n; ++k) {
    sum += data[k];
    out = put_hex_pair(out, data[k]);
  }
  out = put_hex_pair(out, static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  *out++ = '\n';
  return out;
}

void write_binary(const Image& img, FILE* out) {
  const Extent ext = image_extent(img);
  if (ext.empty()) return;
  std::fwrite(img.mem + ext.begin, 1, static_cast<size_t>(ext.end - ext.begin), out);
}

void write_c_array(const Image& img, FILE* out) {
  static constexpr char kLower[] = "0123456789abcdef";
  const Extent ext = image_extent(img);
  TextSink sink(out);
  sink.append("const uint8_t IMAGE[] = {\n");
  for (int32_t i = 0; ext.begin + i < ext.end; ++i) {
    // At most the indent, one item and a newline per byte.
    char* p = sink.reserve(8);
    if (i % 16 == 0) {
      *p++ = ' ';
      *p++ = ' ';
    }
    const uint8_t b = img.mem[ext.begin + i];
    *p++ = '0';
    *p++ = 'x';
    *p++ = kLower[b >> 4];
    *p++ = kLower[b & 15];
    *p++ = ',';
    if (i % 16 == 15) *p++ = '\n';
    sink.commit(p);
  }
  sink.append("};\n");
}

// Whole lines of four words, as the buffer holds them; a line that runs past
// the end of the buffer shows the missing bytes as erased (0xFF).
void write_word_dump(const Image& img, FILE* out) {
  const Extent ext = image_extent(img);
  for (int32_t b = ext.begin; b < ext.end; b += 16) {
    uint8_t line[16];
    std::fill(std::begin(line), std::end(line), uint8_t{0xFF});
    std::copy(img.mem + b, img.mem + std::min(b + 16, Image::kSize), line);
    // Addresses follow the buffer index, also when the extent was cut at the start.
    const uint64_t adr = img.ro_base + static_cast<uint64_t>(int64_t{b} - img.base);
    std::fprintf(out, "%08lx %08x %08x %08x %08x\n", static_cast<unsigned long>(adr),
                 load_le32(line), load_le32(line + 4), load_le32(line + 8), load_le32(line + 12));
  }
}

// Stores the words next() yields, little-endian, from high to the end of the
// buffer, then marks the whole buffer as the image. A last word that does not
// fit (high not a multiple of 4) keeps only its low bytes.
template <typename NextWord>
void fill_words(Image& img, NextWord next) {
  for (int32_t i = std::max(img.high, 0); i < Image::kSize; i += 4) {
    const uint32_t w = next();
    for (int32_t k = 0; k < 4 && i + k < Image::kSize; ++k) {
      img.mem[i + k] = static_cast<uint8_t>(w >> (8 * k));
    }
  }
  img.high = Image::kSize;
}

}  // namespace

// Records follow 16-byte-aligned flash addresses, so a base or high that is not
// a multiple of 16 gives a shorter first or last record; a segment record starts
// the output and every 64 KiB after it, keeping each offset within its segment.
void Image::write_hex(FILE* out) const {
  const Extent ext = image_extent(*this);
  TextSink sink(out);
  uint32_t seg_adr = 0;  // flash address of the current segment
  bool have_seg = false;
  for (int32_t b = ext.begin; b < ext.end;) {
    const uint32_t adr = kFlashBase + static_cast<uint32_t>(b);
    const auto n = static_cast<int32_t>(std::min<uint32_t>(16 - adr % 16, ext.end - b));
    char* p = sink.reserve(2 * kMaxRecord);
    if (!have_seg || adr - seg_adr >= 0x10000) {
      const auto seg = static_cast<uint16_t>(adr / 16);
      const uint8_t seg_bytes[2] = {static_cast<uint8_t>(seg >> 8), static_cast<uint8_t>(seg)};
      p = put_record(p, 0x02, 0, seg_bytes, 2);
      seg_adr = uint32_t{seg} * 16;
      have_seg = true;
    }
    p = put_record(p, 0x00, static_cast<uint16_t>(adr - seg_adr), mem + b, static_cast<size_t>(n));
    sink.commit(p);
    b += n;
  }
}

bool Image::write(const std::string& path, unsigned format) const {
  UniqueFile f(std::fopen(path.c_str(), "w"));
  if (!f) return false;
  switch (format) {
    case 0:
      write_hex(f.get());
      break;
    case 1:
      write_binary(*this, f.get());
      break;
    case 2:
      write_c_array(*this, f.get());
      break;
    case 3:
      write_word_dump(*this, f.get());
      break;
    default:
      std::fprintf(stderr, "Unknown output fileformat %d\n", static_cast<int>(format));
      std::abort();
  }
  // A full disk shows up in the stream's error flag or, for buffered text, only at close.
  const bool written = std::ferror(f.get()) == 0;
  return std::fclose(f.release()) == 0 && written;
}

void Image::pad(uint32_t word) {
  fill_words(*this, [word] { return word; });
}

void Image::pad_random() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  fill_words(*this, [] { return static_cast<uint32_t>(std::rand()); });
}
