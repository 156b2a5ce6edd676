// Intel HEX reader, the raw binary reader that shares its bounds, and the small
// hex-text parsers of Image.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "imagelib/image/image.h"
#include "imagelib/sys/explain.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/hex.h"
#include "imagelib/sys/verbose.h"

namespace {

constexpr int32_t kBlock = 2048;       // images start and end on 2 KiB boundaries
constexpr int32_t kHeaderSize = 1024;  // header area before an unsigned image
constexpr int32_t kRamSegment = 0x1000;
constexpr int32_t kFirstSegment = 0x4000;  // segment of flash address 0x40000
// Linear address records, as segment records do, may point from the start of flash up
// to the end of the 8 MiB window that the ELF loader takes too; data past the buffer
// are then refused byte by byte.
constexpr uint32_t kWindowEnd = 0x840000;

// Hands out the text of a file in the pieces that fgets with an 8192-byte
// buffer would give, with a carriage return ending a line as a line feed does:
// a piece ends after a line feed or a carriage return, or after 8191
// characters, whichever comes first. A CR LF pair thus gives a piece and an
// empty one. One fixed buffer, refilled in place.
class PieceReader {
 public:
  explicit PieceReader(FILE* in) : in_(in) {}
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  // False at the end of the file or on a read error (see error());
  // otherwise the next piece (not terminated).
  bool next(const char*& text, size_t& len) {
    for (;;) {
      const size_t avail = end_ - pos_;
      const size_t window = std::min(avail, kMaxPiece);
      if (const size_t stop = line_end(pos_, pos_ + window); stop != kNone) {
        len = stop - pos_ + 1;
        break;
      }
      if (avail >= kMaxPiece || (eof_ && avail > 0)) {
        len = window;
        break;
      }
      if (eof_ || error_ != 0) return false;
      refill();
    }
    text = buf_ + pos_;
    pos_ += len;
    return true;
  }

  // The errno of a failed read, 0 if none failed.
  int error() const { return error_; }

 private:
  static constexpr size_t kBuffer = 8192;
  static constexpr size_t kMaxPiece = kBuffer - 1;
  static constexpr size_t kNone = SIZE_MAX;

  // The index of the first line end in buf_[from, to), or kNone. The next
  // line feed is looked for in all that is buffered and remembered, so that a
  // file of carriage returns only is not scanned to its window's end for every
  // line; carriage returns are looked for only up to that line feed.
  size_t line_end(size_t from, size_t to) {
    if (lf_ == kNone || lf_ < from) {
      lf_ = kNone;
      const size_t start = std::max(from, no_lf_before_);
      if (start < end_) {
        if (const void* nl = std::memchr(buf_ + start, '\n', end_ - start)) {
          lf_ = static_cast<const char*>(nl) - buf_;
        } else {
          no_lf_before_ = end_;
        }
      }
    }
    const size_t cr_to = std::min(lf_ == kNone ? end_ : lf_, to);
    if (from < cr_to) {
      if (const void* cr = std::memchr(buf_ + from, '\r', cr_to - from)) {
        return static_cast<const char*>(cr) - buf_;
      }
    }
    return lf_ != kNone && lf_ < to ? lf_ : kNone;
  }

  void refill() {
    const size_t avail = end_ - pos_;
    std::memmove(buf_, buf_ + pos_, avail);
    if (lf_ != kNone) lf_ = lf_ >= pos_ ? lf_ - pos_ : kNone;
    no_lf_before_ = no_lf_before_ > pos_ ? no_lf_before_ - pos_ : 0;
    pos_ = 0;
    end_ = avail;
    const size_t got = std::fread(buf_ + end_, 1, kBuffer - end_, in_);
    // A failed read is not the end of the file: what it cut off is lost.
    if (std::ferror(in_)) {
      error_ = errno != 0 ? errno : EIO;
      return;
    }
    if (got == 0) eof_ = true;
    end_ += got;
  }

  FILE* in_;
  char buf_[kBuffer];
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  int error_ = 0;
  size_t lf_ = kNone;        // index of the next line feed, when known
  size_t no_lf_before_ = 0;  // buf_[pos_, no_lf_before_) holds no line feed
};

// Length of a piece once cut at its line end or at a NUL (which ends the line
// as text, and is noted in scan).
size_t line_length(const char* text, size_t len, HexScan& scan) {
  if (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  if (const void* nul = std::memchr(text, '\0', len)) {
    len = static_cast<const char*>(nul) - text;
    scan.nul = true;
  }
  return len;
}

// One call's reading state, and the record handlers that share it.
class HexLoader {
 public:
  HexLoader(Image& image, HexRecords records, HexScan& scan)
      : image_(image), last_type_(records == HexRecords::kLinear ? '5' : '3'), scan_(scan) {}

  // The highest index stored by this loader, -1 if none.
  int32_t top() const { return top_; }

  void line(const char* text, size_t len) {
    if (len == 0 || text[0] != ':') return;
    ++scan_.records;
    past_end_reported_ = false;
    const int length = static_cast<int>(len);
    // The line's own end is gone: each message ends its line itself.
    if (length < 9) {
      std::fprintf(stderr, "short record %.*s\n", length, text);
      image_.ok = false;
      return;
    }
    if (text[7] != '0' || text[8] < '0' || text[8] > last_type_) {
      std::fprintf(stderr, "unknown record type %.*s\n", length, text);
      image_.ok = false;
      return;
    }
    switch (text[8]) {
      case '0':
        data_record(text, length);
        break;
      case '2':
        segment_record(text, length);
        break;
      case '4':
        linear_record(text, length);
        break;
      default:  // end of file and start address records carry nothing to load
        break;
    }
  }

 private:
  int digit(char c) {
    const int v = hex_value(c);
    return v >= 0 ? v : image_.hex_digit(c);
  }

  int number(const char* p, int digits) {
    int v = 0;
    for (int i = 0; i < digits; ++i) v = v * 16 + digit(p[i]);
    return v;
  }

  // Digits of a field that may run past the end of the line. A position past
  // the end is not a digit (never whatever an earlier line left there): it
  // counts as 0, and the first one in a record is reported.
  int number_at(const char* text, int len, int pos, int digits) {
    int v = 0;
    for (int i = pos; i < pos + digits; ++i) {
      if (i < len) {
        v = v * 16 + digit(text[i]);
        continue;
      }
      if (!past_end_reported_) image_.hex_digit('\0');
      past_end_reported_ = true;
      v *= 16;
    }
    return v;
  }

  void data_record(const char* text, int len) {
    const int n = number(text + 1, 2);
    const int offset = number(text + 3, 4);
    if (9 + 2 * n <= len) {  // the usual case: every digit is on the line
      data_bytes(n, offset, [this, text](int k) { return number(text + 9 + 2 * k, 2); });
    } else {
      data_bytes(n, offset,
                 [this, text, len](int k) { return number_at(text, len, 9 + 2 * k, 2); });
    }
  }

  // Takes the n bytes of a data record, byte(k) giving the k-th. Each byte is decoded just
  // before it is used, so its digit report comes before its own RAM or address report.
  template <typename ByteAt>
  void data_bytes(int n, int offset, ByteAt byte) {
    if (ram_) {  // RAM bytes are not stored; only a non-zero one is worth a word
      for (int k = 0; k < n; ++k) {
        const int v = byte(k);
        if (v != 0) {
          std::fprintf(stderr, "WARNING: non-zero RAM byte %02x at %04x\n", v, offset + k);
        }
      }
      return;
    }
    // index is never negative; the first fit bytes land inside mem.
    const int32_t index = seg_ + offset;
    const int fit = std::clamp(Image::kSize - index, 0, n);
    if (fit > 0) {
      uint8_t* const out = image_.mem + index;
      for (int k = 0; k < fit; ++k) out[k] = static_cast<uint8_t>(byte(k));
      image_.low = std::min(image_.low, index);
      image_.high = std::max(image_.high, index + fit - 1);
      top_ = std::max(top_, index + fit - 1);
    }
    // The rest lies past the buffer: put reports each one and clears ok.
    for (int k = fit; k < n; ++k) image_.put(index + k, static_cast<uint8_t>(byte(k)));
  }

  void segment_record(const char* text, int len) {
    if (std::memcmp(text, ":02000002", 9) != 0) {
      ram_ = false;
      return;
    }
    const int s = number_at(text, len, 9, 4);
    if (s == kRamSegment) {
      ram_ = true;
      return;
    }
    ram_ = false;
    if (static_cast<uint32_t>(s - kFirstSegment) > static_cast<uint32_t>(Image::kSize)) {
      std::fprintf(stderr, "data should in range %x-%x: %.*s\n", 0x4000, 0x84000, len, text);
      image_.ok = false;
      return;
    }
    seg_ = (s - kFirstSegment) * 16;
  }

  // The upper 16 bits of the following data's flash addresses. A type-02 record of
  // another layout is passed over, as the classic reader always did; a type-04 one
  // fails, since only ":02000004" and its value say where the data go.
  void linear_record(const char* text, int len) {
    ram_ = false;
    if (len < 13 || std::memcmp(text, ":02000004", 9) != 0) {
      std::fprintf(stderr, "bad extended linear address record %.*s\n", len, text);
      image_.ok = false;
      return;
    }
    const uint32_t address = static_cast<uint32_t>(number(text + 9, 4)) << 16;
    if (address - Image::kFlashBase > kWindowEnd - Image::kFlashBase) {
      std::fprintf(stderr, "data should in range %x-%x: %.*s\n", Image::kFlashBase, kWindowEnd, len,
                   text);
      image_.ok = false;
      return;
    }
    seg_ = static_cast<int32_t>(address - Image::kFlashBase);
  }

  Image& image_;
  const char last_type_;  // the highest record type taken
  int32_t top_ = -1;      // highest index this call wrote
  int32_t seg_ = 0;
  bool ram_ = false;
  bool past_end_reported_ = false;
  HexScan& scan_;
};

// Reads `digits` hex digits at the cursor, most significant first. The text
// ends at its NUL: that is reported once as a bad digit, the digits it cuts
// off count as 0, and the cursor stays on it, so nothing past it is read.
int parse_hex(Image& image, const char*& cursor, int digits) {
  int v = 0;
  bool ended = false;
  for (int i = 0; i < digits; ++i) {
    v *= 16;
    if (ended) continue;
    if (*cursor == '\0') {
      image.hex_digit('\0');
      ended = true;
      continue;
    }
    v += image.hex_digit(*cursor++);
  }
  return v;
}

// Sets base, the end of the image and the four addresses after a clean read.
// The end lies just past the highest byte this call wrote, rounded up to a
// block, so that a byte on a block boundary stays inside; an end that an
// earlier load left is kept when it lies further out, so a reload changes nothing.
void finish_load(Image& image, bool signed_layout, int32_t earlier_high, int32_t top) {
  if (signed_layout) {
    if (image.low % kBlock != 0) {
      std::fprintf(stderr, "signed images should start on 2K boundary, not %08x\n",
                   static_cast<unsigned>(image.low));
    }
    image.base = image.low;
  } else {
    if (image.low % kBlock != kHeaderSize) {
      std::fprintf(stderr, "unsigned images should start odd 1K boundary, not %08x\n",
                   static_cast<unsigned>(image.low));
    }
    image.base = image.low - kHeaderSize;
  }
  if (verbose) {
    std::fprintf(stderr, "low %08x, high %08x\n",
                 static_cast<unsigned>(Image::kFlashBase + image.low),
                 static_cast<unsigned>(Image::kFlashBase + image.high));
  }
  const int64_t end = std::max<int64_t>(earlier_high, top + 1);
  image.high = static_cast<int32_t>((end + kBlock - 1) / kBlock * kBlock);
  image.ro_base = image.rx_base = static_cast<uint64_t>(int64_t{Image::kFlashBase} + image.base);
  image.ro_end = image.rx_end = static_cast<uint64_t>(int64_t{Image::kFlashBase} + image.high);
  if (verbose) {
    std::fprintf(stderr, "base %08lx, size %08lx\n", static_cast<unsigned long>(image.ro_base),
                 static_cast<unsigned long>(int64_t{image.high} - image.base));
  }
}

}  // namespace

bool Image::read_hex(const std::string& path, bool signed_layout, HexRecords records,
                     HexScan* scan) {
  UniqueFile in(std::fopen(path.c_str(), "r"));
  if (!in) {
    const int err = errno;
    std::fprintf(stderr, "failed to open file '%s'\n", path.c_str());
    explain_failure(err);
    ok = false;
    return false;
  }
  // The reader keeps its own buffer; a second one inside stdio would only copy.
  std::setvbuf(in.get(), nullptr, _IONBF, 0);
  const int32_t earlier_high = high;
  HexScan seen;
  PieceReader reader(in.get());
  HexLoader loader(*this, records, seen);
  const char* text;
  size_t len;
  while (reader.next(text, len)) loader.line(text, line_length(text, len, seen));
  if (scan != nullptr) *scan = seen;
  if (reader.error() != 0) {
    std::fprintf(stderr, "cannot read from '%s': %s\n", path.c_str(),
                 std::strerror(reader.error()));
    ok = false;
  }
  in.reset();
  if (!ok) return false;
  finish_load(*this, signed_layout, earlier_high, loader.top());
  return true;
}

bool Image::read_raw(const std::string& path, uint32_t address, bool signed_layout) {
  const uint32_t end = kFlashBase + static_cast<uint32_t>(kSize);
  if (address < kFlashBase || address >= end) {
    std::fprintf(stderr, "raw image address %x is outside flash %x-%x\n", address, kFlashBase,
                 end - 1);
    ok = false;
    return false;
  }
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    std::fprintf(stderr, "failed to open file '%s'\n", path.c_str());
    explain_failure(err);
    ok = false;
    return false;
  }
  // Straight into place; one byte more than fits tells a file too long for it.
  const int32_t index = static_cast<int32_t>(address - kFlashBase);
  const size_t room = static_cast<size_t>(kSize - index);
  size_t got = 0;
  size_t more = 0;
  uint8_t spare = 0;
  if (!read_up_to(fd.get(), mem + index, room, got) ||
      (got == room && !read_up_to(fd.get(), &spare, 1, more))) {
    std::fprintf(stderr, "cannot read from '%s': %s\n", path.c_str(), std::strerror(errno));
    ok = false;
    return false;
  }
  if (more != 0) {
    std::fprintf(stderr, "raw image '%s' at %x reaches past the end of flash at %x\n", path.c_str(),
                 address, end);
    ok = false;
    return false;
  }
  const int32_t earlier_high = high;
  const int32_t top = index + static_cast<int32_t>(got) - 1;  // -1 past index: nothing read
  if (got > 0) {
    low = std::min(low, index);
    high = std::max(high, top);
  }
  if (!ok) return false;
  finish_load(*this, signed_layout, earlier_high, got > 0 ? top : -1);
  return true;
}

int Image::hex_digit(char c) {
  const int v = hex_value(c);
  if (v >= 0) return v;
  std::fprintf(stderr, "bad hex digit '%c'\n", c);
  ok = false;
  return 0;
}

int Image::hex8(const char*& cursor) { return parse_hex(*this, cursor, 2); }

int Image::hex16(const char*& cursor) { return parse_hex(*this, cursor, 4); }
