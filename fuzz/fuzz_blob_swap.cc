// An arbitrary image window, search range and blob: find_blob must agree
// with a plain search that stays inside the buffer, swap_blob_bytes must give
// the reason that search and the image's bounds give, changing exactly the
// blob's bytes and the swap word when it swaps and nothing when it refuses,
// and swap_blob must swap the same way from files.
//
// Input: start[2] blob_len[1] flags[1] range[2] (13 bits) rx_shift[1] pad[1],
// then the blob, then the bytes of the window, which is the image proper.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "imagelib/image/image.h"

namespace {

using fuzz::check;

constexpr uint64_t kBufferStart = Image::kFlashBase;
constexpr uint64_t kBufferEnd = kBufferStart + Image::kSize;

fuzz::InputFile in_file, out_file;
// A pristine image, copied over the working one for each input.
std::unique_ptr<Image> fresh, work;

// The first match at or after from that ends by end, inside the buffer; 0 if none.
uint64_t plain_search(const Image& img, uint64_t from, const std::string& blob) {
  const uint64_t end = img.ro_end < kBufferEnd ? img.ro_end : kBufferEnd;
  if (blob.empty()) return 0;
  for (uint64_t a = from < kBufferStart ? kBufferStart : from; a + blob.size() <= end; ++a) {
    const uint8_t* at = img.mem + (a - kBufferStart);
    if (*at == static_cast<uint8_t>(blob[0]) && memcmp(at, blob.data(), blob.size()) == 0) return a;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
  in_file.open("fuzz_blob_in");
  out_file.open("fuzz_blob_out");
  fresh = std::make_unique<Image>();
  work = std::make_unique<Image>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const unsigned start = data[0] | data[1] << 8;
  const size_t n = data[2];
  const uint8_t flags = data[3];
  const unsigned range = (data[4] | data[5] << 8) & 0x1FFF;  // a range a run can search quickly
  const int rx_shift = static_cast<int>(data[6]) - 128;
  data += 8;
  size -= 8;
  if (size < n || size - n > Image::kSize) return 0;  // the window must fit in the buffer
  const std::string blob(reinterpret_cast<const char*>(data), n);
  const uint8_t* window = data + n;
  const size_t window_len = size - n;

  *work = *fresh;
  Image& img = *work;
  // The window at the buffer's end (flag 1) or anywhere, 8-byte aligned.
  const size_t room = Image::kSize - window_len;
  const size_t at = (flags & 1) ? room - (start % 64 < room ? start % 64 : 0)
                                : (static_cast<size_t>(start) * 8) % (room + 1);
  memcpy(img.mem + at, window, window_len);
  img.rx_base = static_cast<uint64_t>(static_cast<int64_t>(kBufferStart + at) + rx_shift);
  img.ro_end = img.rx_base + range;
  if (flags & 2) img.ro_end = kBufferEnd + (range & 0xFF);  // past the buffer, as after an ELF load

  const uint64_t first = plain_search(img, img.rx_base, blob);
  check(img.find_blob(img.rx_base, blob) == first);
  const uint64_t second = first ? plain_search(img, first + 1, blob) : 0;
  if (first) check(img.find_blob(first + 1, blob) == second);
  check(img.find_blob(img.ro_end, blob) == 0);

  // The image proper is the window (flag 4: up to the buffer's end); the swap
  // must find the blob once, past the header and wholly inside the image.
  img.base = static_cast<int32_t>(at);
  img.high = (flags & 4) ? Image::kSize : static_cast<int32_t>(at + window_len);
  SwapRefusal want = SwapRefusal::kNone;
  const int64_t first_index = static_cast<int64_t>(first) - static_cast<int64_t>(kBufferStart);
  const int64_t end_index = first_index + static_cast<int64_t>(n);
  if (n == 0) {
    want = SwapRefusal::kBlobs;
  } else if (first == 0) {
    want = SwapRefusal::kNotFound;
  } else if (second != 0) {
    want = SwapRefusal::kTwice;
  } else if (first_index < img.base + int64_t{signed_header::kSize} && end_index > img.base) {
    want = SwapRefusal::kInHeader;
  } else if (first_index < img.base || end_index > img.high) {
    want = SwapRefusal::kOutsideImage;
  }
  std::string replacement = blob;
  for (char& c : replacement) c = static_cast<char>(c ^ 0x5A);
  std::vector<uint8_t> expected(img.mem, img.mem + Image::kSize);
  if (want == SwapRefusal::kNone)
    memcpy(expected.data() + (first - kBufferStart), replacement.data(), n);
  uint8_t filled[signed_header::kSize];
  memset(filled, 0xEE, sizeof filled);
  SignedHeader header = signed_header::decode(filled);
  const SignedHeader untouched = header;
  const SwapResult r = img.swap_blob_bytes(blob, replacement, header);
  check(r.refusal == want);
  check(r.at == (n == 0 ? 0 : first));
  check(memcmp(img.mem, expected.data(), expected.size()) == 0);
  if (want != SwapRefusal::kNone) {
    check(memcmp(&header, &untouched, sizeof header) == 0);
    return 0;
  }
  check(header.swap_size == n && header.swap_offset == first - img.rx_base);

  // The file form swaps the same way: back again, from the swapped image.
  in_file.set(reinterpret_cast<const uint8_t*>(replacement.data()), replacement.size());
  out_file.set(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
  if (img.find_blob(img.rx_base, replacement) != first || img.find_blob(first + 1, replacement)) {
    return 0;  // the replacement bytes occur elsewhere too
  }
  img.swap_blob(in_file.path(), out_file.path(), header);
  memcpy(expected.data() + (first - kBufferStart), blob.data(), n);
  check(memcmp(img.mem, expected.data(), expected.size()) == 0);
  return 0;
}
