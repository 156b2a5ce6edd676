#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "imagelib/crypto/ecdsa.h"
#include "imagelib/image/signed_header.h"

class PublicKey;

// An open stdio stream, closed when dropped; the image's file operations hold theirs in one.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Replaces out with the file's bytes. A file that cannot be opened or stat'ed
// prints a line and leaves out alone; one that cannot be read to its size
// prints a line and leaves the bytes that were read. True only when the whole
// file was read (image_blob.cc).
bool read_whole_file(const std::string& path, std::string& out);

// Which records read_hex takes besides data, end of file and the segment
// address records (02, 03). kLinear, for files from other tools, takes type-04
// records (extended linear address: the upper 16 bits of the address) under
// the flash-window rules of type 02, and ignores type-05 records (start linear
// address) as it ignores type 03.
enum class HexRecords { kSegment, kLinear };

// What read_hex saw in a file, besides what it loaded.
struct HexScan {
  size_t records = 0;  // lines read as records (those starting with ':')
  bool nul = false;    // a NUL byte, which no Intel HEX text holds
};

// Why the blob swap refused; kNone when it swapped. swap_refusal_text gives
// each its line (without the newline).
enum class SwapRefusal {
  kNone,
  kBlobs,         // the input blob is empty, or the two differ in length
  kTooLong,       // longer than swap_size can record (4095 bytes)
  kNotFound,      // not between rx_base and ro_end
  kTwice,         // more than once there
  kInHeader,      // in the header at base, which signing overwrites with its template
  kOutsideImage,  // not wholly inside the image proper [base, high), all that is written
};
const char* swap_refusal_text(SwapRefusal r);

struct SwapResult {
  SwapRefusal refusal;
  uint64_t at;  // flash address of the (first) occurrence; 0 when none was found
};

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
  // Overwrites mem from /dev/urandom; the bounds are left alone. Public API
  // with no caller in the programs: for a tool whose images must show noise
  // rather than erased flash where no load wrote (filler that gives nothing
  // away), or a test that must not rely on 0xFF around what was loaded.
  void fill_random();

  // Intel HEX loader (image_hex.cc). signed_layout chooses where the image begins;
  // scan, when given, receives what the reader saw.
  bool read_hex(const std::string& path, bool signed_layout,
                HexRecords records = HexRecords::kSegment, HexScan* scan = nullptr);
  // A raw binary whose first byte is at flash address `address` (image_hex.cc). Its
  // bounds are those read_hex gives the same bytes as Intel HEX: the image begins at
  // its first byte (signed layout) or 1 KiB before it, and ends just past its last
  // byte, rounded up to 2 KiB. An address outside flash, bytes past its end and a
  // failed read print one line and clear ok (what was read stays in mem).
  bool read_raw(const std::string& path, uint32_t address, bool signed_layout);
  // Intel HEX digits as read_hex reads them: hex_digit gives 0-15, or prints
  // "bad hex digit 'c'", clears ok and gives 0. hex8 and hex16 read two and
  // four digits at the cursor, first digit most significant, and move it on;
  // the text's end (its NUL) is one bad digit, and the cursor stays on it.
  // read_hex itself uses hex_digit only; hex8 and hex16 are public API for a
  // caller that reads a record's fields (count, address, data) itself with
  // the same digit rules and the same faults on the image.
  int hex_digit(char c);
  int hex8(const char*& cursor);
  int hex16(const char*& cursor);

  // ELF loader (image_elf.cc).
  bool load_elf(const std::string& path);

  // Writers (image_write.cc). format: 0 Intel HEX, 1 raw binary, 2 C array,
  // 3 word dump. False when the file cannot be opened, written or closed; an
  // unknown format prints "Unknown output fileformat N" and aborts.
  bool write(const std::string& path, unsigned format) const;
  // The same to an open descriptor, from its offset on; false when a write fails.
  bool write(int fd, unsigned format) const;
  // The same without the abort: an unknown format is refused before the file
  // is touched.
  enum class WriteResult { kWritten, kUnknownFormat, kFailed };
  WriteResult try_write(const std::string& path, unsigned format) const;
  // Format 0 onto an open stream. Public API with no caller in the programs
  // (write takes the same path to a descriptor): for a caller that writes
  // the Intel HEX into a stream of its own, after text of its own.
  void write_hex(FILE* out) const;
  void pad(uint32_t word);
  void pad_random();

  // Signing (image_sign.cc): RSA over header and body, ECDSA over the body.
  // Both refuse, with one line and false before touching anything, an image
  // shorter than its header or with bounds outside the buffer; sign_rsa also
  // a key it cannot record (no RSA key, even modulus, more than 3072 bits).
  // prefix, when not empty, names the side files prefix.hashes, .info, .fuses.
  bool sign_rsa(PublicKey& key, const SignedHeader& header_template, const uint8_t fuses[512],
                const uint8_t info[512], const std::string& prefix);
  // Writes ecdsa_type, ecdsa_r and ecdsa_s of header only (not the image);
  // false, with the key's message, when the key cannot sign.
  bool sign_ecdsa(ECDSA& key, SignedHeader& header);

  // Blob swap and its helpers (image_blob.cc).
  // The byte at a flash address from 0x40000 to 0xBFFFF; not range-checked.
  uint8_t* flash_ptr(uint64_t addr);
  // The flash address of the first occurrence of blob at or after start that
  // ends at or before ro_end and inside the buffer; 0 when there is none.
  uint64_t find_blob(uint64_t start, const std::string& blob) const;
  // Replaces the one occurrence of the input blob between rx_base and ro_end
  // by the output blob and records size and offset in header's swap word. The
  // occurrence must lie inside the image proper and past its header, where the
  // swapped bytes reach the output. A refusal prints nothing and changes
  // neither the image nor the header.
  SwapResult swap_blob_bytes(const std::string& in, const std::string& out, SignedHeader& header);
  // swap_blob_bytes with the blobs read from two files. Every failure prints
  // one line and aborts, before anything is changed.
  void swap_blob(const std::string& in_path, const std::string& out_path, SignedHeader& header);
};
