#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "imagelib/image/image.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/verbose.h"
#include "imagelib/sys/whole_file.h"

namespace {

constexpr uint64_t kBufferEnd = uint64_t{Image::kFlashBase} + Image::kSize;
constexpr size_t kSwapSizeLimit = size_t{1} << signed_header::kSwapSizeBits;
constexpr int64_t kHeaderBytes = signed_header::kSize;
// No match can lie further from rx_base than swap_offset holds: a match is
// at or after rx_base and inside the buffer.
static_assert(kBufferEnd <= uint64_t{1} << signed_header::kSwapOffsetBits);

[[noreturn]] void fail(const char* line) {
  fputs(line, stderr);
  abort();
}

}  // namespace

bool read_whole_file(const std::string& path, std::string& out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    fprintf(stderr, "Could not open file %s\n", path.c_str());
    return false;
  }
  const WholeFile r = read_whole(fd.get(), out);
  switch (r.status) {
    case WholeRead::kRead:
      return true;
    case WholeRead::kCannotStat:
      fprintf(stderr, "Could not stat file %s\n", path.c_str());
      return false;
    default:
      // No memory for the file is reported like a read that delivered nothing.
      fprintf(stderr, "Could not read %zd bytes from file %s\n", static_cast<ssize_t>(r.size),
              path.c_str());
      return false;
  }
}

uint8_t* Image::flash_ptr(uint64_t addr) { return mem + (addr - kFlashBase); }

uint64_t Image::find_blob(uint64_t start, const std::string& blob) const {
  const size_t n = blob.size();
  // The range ends at ro_end, or at the end of the buffer when ro_end lies past it.
  const uint64_t from = start < kFlashBase ? kFlashBase : start;
  const uint64_t end = ro_end < kBufferEnd ? ro_end : kBufferEnd;
  if (n == 0 || from >= end || end - from < n) return 0;
  const uint8_t* range = mem + (from - kFlashBase);
  const void* hit = memmem(range, end - from, blob.data(), n);
  if (hit == nullptr) return 0;
  return from + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - range);
}

const char* swap_refusal_text(SwapRefusal r) {
  switch (r) {
    case SwapRefusal::kNone:
      return "Blob swapped";
    case SwapRefusal::kBlobs:
      return "Failed to swap blobs";
    case SwapRefusal::kTooLong:
      return "Blob is too long to record";
    case SwapRefusal::kNotFound:
      return "Did not find input blob";
    case SwapRefusal::kTwice:
      return "Input blob found more than once";
    case SwapRefusal::kInHeader:
      return "Input blob lies in the header, which signing overwrites";
    case SwapRefusal::kOutsideImage:
      return "Input blob is not wholly inside the image";
  }
  return "Failed to swap blobs";
}

SwapResult Image::swap_blob_bytes(const std::string& in, const std::string& out,
                                  SignedHeader& header) {
  const size_t n = in.size();
  if (in.empty() || n != out.size()) return {SwapRefusal::kBlobs, 0};
  if (n >= kSwapSizeLimit) return {SwapRefusal::kTooLong, 0};
  const uint64_t at = find_blob(rx_base, in);
  if (at == 0) return {SwapRefusal::kNotFound, 0};
  // From the next byte on, so that an overlapping second occurrence counts too.
  if (find_blob(at + 1, in) != 0) return {SwapRefusal::kTwice, at};
  // Only the image proper is written out, and signing then copies its template
  // over the header: bytes swapped anywhere else would never reach the output.
  const int64_t first = static_cast<int64_t>(at - kFlashBase);
  const int64_t end = first + static_cast<int64_t>(n);
  if (first < int64_t{base} + kHeaderBytes && end > base) return {SwapRefusal::kInHeader, at};
  if (first < base || end > high) return {SwapRefusal::kOutsideImage, at};

  memcpy(flash_ptr(at), out.data(), n);
  const uint64_t offset = at - rx_base;
  header.swap_size = static_cast<uint32_t>(n);
  header.swap_offset = static_cast<uint32_t>(offset);
  if (verbose) {
    fprintf(stderr, "Blob of size %d replaced at offset %#x\n", static_cast<int>(n),
            static_cast<unsigned>(offset));
  }
  return {SwapRefusal::kNone, at};
}

void Image::swap_blob(const std::string& in_path, const std::string& out_path,
                      SignedHeader& header) {
  std::string in, out;
  // Both files are read before either is looked at, so both report.
  const bool in_read = read_whole_file(in_path, in);
  const bool out_read = read_whole_file(out_path, out);
  if (!in_read || !out_read) fail("Failed to swap blobs\n");
  const SwapResult r = swap_blob_bytes(in, out, header);
  if (r.refusal == SwapRefusal::kNone) return;
  if (r.refusal == SwapRefusal::kTooLong) {
    fprintf(stderr, "Blob of %zu bytes is too long to record (at most %zu)\n", in.size(),
            kSwapSizeLimit - 1);
  } else {
    fprintf(stderr, "%s\n", swap_refusal_text(r.refusal));
  }
  abort();
}
