// Output formats of the image (Intel HEX, raw binary, C array, word dump) and
// padding to the end of the buffer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "imagelib/image/image.h"
#include "imagelib/sys/endian.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/hex.h"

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

// Collects text and hands it on in whole blocks, to a stream or straight to a
// file descriptor. Blocks of a fixed size keep every write at an aligned file
// offset, which lets the page cache take the text in large pieces. After a
// failed write nothing more is written; finish() tells.
class TextSink {
 public:
  explicit TextSink(FILE* out) : out_(out) {}
  explicit TextSink(int fd) : fd_(fd) {}
  ~TextSink() { finish(); }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  // Room for up to kSlack more characters at the returned position; commit them after.
  char* reserve() { return buf_ + used_; }
  void commit(char* end) {
    used_ = static_cast<size_t>(end - buf_);
    if (used_ >= kBlock) {
      emit(buf_, kBlock);
      used_ -= kBlock;
      std::memcpy(buf_, buf_ + kBlock, used_);
    }
  }
  // Any length: the text goes in pieces that fit the slack.
  void append(const char* text) {
    for (size_t n = std::strlen(text); n > 0;) {
      const size_t piece = std::min(n, kSlack);
      commit(std::copy(text, text + piece, reserve()));
      text += piece;
      n -= piece;
    }
  }
  // Writes what is left; false when a write failed (errno tells why).
  bool finish() {
    emit(buf_, used_);
    used_ = 0;
    return ok_;
  }

  static constexpr size_t kSlack = 256;

 private:
  void emit(const char* data, size_t n) {
    if (n == 0 || !ok_) return;
    if (out_ != nullptr) {
      ok_ = std::fwrite(data, 1, n, out_) == n;
    } else {
      ok_ = write_all(fd_, data, n);
    }
  }

  static constexpr size_t kBlock = 64 * 1024;
  FILE* out_ = nullptr;
  int fd_ = -1;
  bool ok_ = true;
  size_t used_ = 0;  // always below kBlock between commits
  char buf_[kBlock + kSlack];
};

// Longest Intel HEX record this writer makes: ":" count(2) offset(4) type(2)
// 16 data bytes(32) checksum(2) "\n".
constexpr size_t kMaxRecord = 1 + 2 + 4 + 2 + 32 + 2 + 1;
static_assert(2 * kMaxRecord <= TextSink::kSlack);

// Writes n bytes as 2n upper-case hex digits at out and returns their sum.
unsigned put_hex_bytes(char* out, const uint8_t* data, size_t n) {
  unsigned sum = 0;
  for (size_t k = 0; k < n; ++k) {
    sum += data[k];
    out = put_hex_pair(out, data[k]);
  }
  return sum;
}

// put_hex_bytes for the 16 bytes of a full record, 16 at a time where SSE2 is there.
unsigned put_hex16(char* out, const uint8_t* data) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  const __m128i low_nibbles = _mm_set1_epi8(0x0F);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
  const __m128i lo = _mm_and_si128(bytes, low_nibbles);
  // A digit d is '0' + d, and 7 more from 10 on, where 'A' follows '9' + 7.
  const auto digits = [](__m128i d) {
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(d, _mm_set1_epi8(9)), _mm_set1_epi8(7));
    return _mm_add_epi8(_mm_add_epi8(d, _mm_set1_epi8('0')), letter);
  };
  // Interleaved, the high digit of each byte comes first.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits(_mm_unpacklo_epi8(hi, lo)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), digits(_mm_unpackhi_epi8(hi, lo)));
  const __m128i sums = _mm_sad_epu8(bytes, _mm_setzero_si128());  // bytes 0-7 and 8-15
  return static_cast<unsigned>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
#else
  return put_hex_bytes(out, data, 16);
#endif
}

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
  // Full records, the most common line, take the fast path.
  sum += n == 16 ? put_hex16(out, data) : put_hex_bytes(out, data, n);
  out += 2 * n;
  out = put_hex_pair(out, static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  *out++ = '\n';
  return out;
}

// Records follow 16-byte-aligned flash addresses, so a base or high that is not
// a multiple of 16 gives a shorter first or last record; a segment record starts
// the output and every 64 KiB after it, keeping each offset within its segment.
void put_hex(const Image& img, TextSink& sink) {
  const Extent ext = image_extent(img);
  uint32_t seg_adr = 0;  // flash address of the current segment
  bool have_seg = false;
  for (int32_t b = ext.begin; b < ext.end;) {
    const uint32_t adr = Image::kFlashBase + static_cast<uint32_t>(b);
    const auto n = static_cast<int32_t>(std::min<uint32_t>(16 - adr % 16, ext.end - b));
    char* p = sink.reserve();
    if (!have_seg || adr - seg_adr >= 0x10000) {
      const auto seg = static_cast<uint16_t>(adr / 16);
      const uint8_t seg_bytes[2] = {static_cast<uint8_t>(seg >> 8), static_cast<uint8_t>(seg)};
      p = put_record(p, 0x02, 0, seg_bytes, 2);
      seg_adr = uint32_t{seg} * 16;
      have_seg = true;
    }
    const auto offset = static_cast<uint16_t>(adr - seg_adr);
    p = put_record(p, 0x00, offset, img.mem + b, static_cast<size_t>(n));
    sink.commit(p);
    b += n;
  }
}

bool write_binary(const Image& img, int fd) {
  const Extent ext = image_extent(img);
  if (ext.empty()) return true;
  return write_all(fd, reinterpret_cast<const char*>(img.mem) + ext.begin,
                   static_cast<size_t>(ext.end - ext.begin));
}

constexpr char kLower[] = "0123456789abcdef";

bool write_c_array(const Image& img, int fd) {
  const Extent ext = image_extent(img);
  TextSink sink(fd);
  sink.append("const uint8_t IMAGE[] = {\n");
  for (int32_t i = 0; ext.begin + i < ext.end; ++i) {
    // At most the indent, one item and a newline per byte.
    char* p = sink.reserve();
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
  return sink.finish();
}

// v in lower-case hex, at least min_digits long (as printf's %0*lx).
char* put_lower_hex(char* out, uint64_t v, int min_digits) {
  int digits = 1;
  while (digits < 16 && (v >> (4 * digits)) != 0) ++digits;
  digits = std::max(digits, min_digits);
  for (int k = digits - 1; k >= 0; --k) *out++ = kLower[(v >> (4 * k)) & 15];
  return out;
}

// Whole lines of four words, as the buffer holds them; a line that runs past
// the end of the buffer shows the missing bytes as erased (0xFF).
bool write_word_dump(const Image& img, int fd) {
  const Extent ext = image_extent(img);
  TextSink sink(fd);
  for (int32_t b = ext.begin; b < ext.end; b += 16) {
    uint8_t line[16];
    std::fill(std::begin(line), std::end(line), uint8_t{0xFF});
    std::copy(img.mem + b, img.mem + std::min(b + 16, Image::kSize), line);
    // Addresses follow the buffer index, also when the extent was cut at the start.
    const uint64_t adr = img.ro_base + static_cast<uint64_t>(int64_t{b} - img.base);
    char* p = put_lower_hex(sink.reserve(), adr, 8);
    for (int w = 0; w < 4; ++w) {
      *p++ = ' ';
      p = put_lower_hex(p, load_le32(line + 4 * w), 8);
    }
    *p++ = '\n';
    sink.commit(p);
  }
  return sink.finish();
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

void Image::write_hex(FILE* out) const {
  TextSink sink(out);
  put_hex(*this, sink);
}

bool Image::write(const std::string& path, unsigned format) const {
  // An existing file is emptied as by "w", but an empty one is left alone:
  // ext4 takes any truncation as the sign of a file being replaced and then
  // forces the new data to disk on close, which costs more than the writing.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(fd.get(), 0) != 0) return false;
  const bool written = write(fd.get(), format);
  // Some file systems report a failed write only at close.
  return fd.close() == 0 && written;
}

Image::WriteResult Image::try_write(const std::string& path, unsigned format) const {
  if (format > 3) return WriteResult::kUnknownFormat;
  return write(path, format) ? WriteResult::kWritten : WriteResult::kFailed;
}

bool Image::write(int fd, unsigned format) const {
  switch (format) {
    case 0: {
      TextSink sink(fd);
      put_hex(*this, sink);
      return sink.finish();
    }
    case 1:
      return write_binary(*this, fd);
    case 2:
      return write_c_array(*this, fd);
    case 3:
      return write_word_dump(*this, fd);
    default:
      std::fprintf(stderr, "Unknown output fileformat %d\n", static_cast<int>(format));
      std::abort();
  }
}

void Image::pad(uint32_t word) {
  fill_words(*this, [word] { return word; });
}

void Image::pad_random() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  fill_words(*this, [] { return static_cast<uint32_t>(std::rand()); });
}
