#include "flasher/frames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imagelib/crypto/sha256.h"
#include "imagelib/sys/endian.h"
#include "imagelib/sys/verbose.h"

namespace {

constexpr size_t kDataSize = sizeof(FlashFrame::data);
constexpr uint32_t kFrameWords = kDataSize / 4;  // 246
constexpr uint32_t kBlockWords = 512;            // blank runs are skipped to 2 KiB blocks
constexpr uint32_t kAlignWords = 32;             // a later frame may jump only off this grid
constexpr uint32_t kBootWords = 4096;            // the first 16 KiB of the window is never sent
constexpr uint32_t kMaxWords = 0x10000;          // frames start in the first 256 KiB only
constexpr uint64_t kWindowStart = 0x40000;

// SHA-256 of n bytes into out; a digest that cannot be computed ends the run,
// since every frame and ack depends on it.
void sha256_or_abort(const uint8_t* data, size_t n, uint8_t out[32]) {
  if (!sha256(data, n, out)) {
    std::fprintf(stderr, "cannot compute SHA-256\n");
    std::abort();
  }
}

bool blank_word(const Image& image, uint32_t w) {
  const uint8_t* p = image.mem + 4 * static_cast<size_t>(w);
  return (p[0] & p[1] & p[2] & p[3]) == 0xFF;
}

// One past the last word that can start a frame and is not blank.
uint32_t end_word(const Image& image) {
  const uint64_t high = static_cast<uint32_t>(std::max(image.high, 0));
  uint32_t j = static_cast<uint32_t>(std::min<uint64_t>((high + 3) / 4, kMaxWords));
  while (j > 0 && blank_word(image, j - 1)) --j;
  return j;
}

// Where the next frame starts, given its natural start p and the end e of
// the previous frame (0 before the first).
uint32_t frame_start(const Image& image, uint32_t p, uint32_t e, uint32_t j) {
  uint32_t k = p;
  while (k < j && blank_word(image, k)) ++k;
  const uint32_t q = k / kBlockWords * kBlockWords;
  return (q > p && (e == 0 || e % kAlignWords != 0)) ? q : p;
}

FlashFrame make_frame(const Image& image, uint32_t number, uint32_t start, uint32_t j) {
  FlashFrame frame{};
  frame.seq = number | (start + kFrameWords >= j ? kLastFrame : 0);
  frame.adr = 4 * start;
  const int64_t room = int64_t{image.high} - frame.adr;
  const size_t copied = static_cast<size_t>(std::clamp<int64_t>(room, 0, kDataSize));
  std::memcpy(frame.data, image.mem + frame.adr, copied);
  std::memset(frame.data + copied, 0xFF, kDataSize - copied);
  uint8_t wire[kFrameSize];
  frame_bytes(frame, wire);
  sha256_or_abort(wire + sizeof frame.digest, kFrameSize - sizeof frame.digest, frame.digest);
  return frame;
}

}  // namespace

void frame_bytes(const FlashFrame& frame, uint8_t out[kFrameSize]) {
  std::memcpy(out, frame.digest, sizeof frame.digest);
  store_le32(out + 32, frame.seq);
  store_le32(out + 36, frame.adr);
  std::memcpy(out + 40, frame.data, sizeof frame.data);
}

std::vector<FlashFrame> build_frames(const Image& image) {
  const uint32_t p0 = image.ro_base == kWindowStart ? kBootWords : 0;
  if (verbose) {
    std::fprintf(stderr, "..startAdr %08lx\n", static_cast<unsigned long>(4 * p0));
    const int64_t max_adr = (int64_t{image.high} + 3) / 4 * 4;
    std::fprintf(stderr, "..maxAdr 0x%08lx\n", static_cast<unsigned long>(max_adr));
  }
  const uint32_t j = end_word(image);
  if (verbose) std::fprintf(stderr, "..dropped to 0x%08lx\n", static_cast<unsigned long>(4 * j));

  std::vector<FlashFrame> frames;
  uint32_t e = 0;
  for (uint32_t p = p0, n = 0; p < j; ++n) {
    const uint32_t s = frame_start(image, p, e, j);
    if (verbose && s != e) {
      std::fprintf(stderr, "..skipping from 0x%08lx to 0x%08lx\n",
                   static_cast<unsigned long>(4 * e), static_cast<unsigned long>(4 * s));
    }
    frames.push_back(make_frame(image, n, s, j));
    e = p = s + kFrameWords;
  }
  return frames;
}

std::optional<uint32_t> first_unsent(const Image& image, const std::vector<FlashFrame>& frames) {
  // Below the frames' end every non-blank byte is in a frame, and without
  // frames only the first 16 KiB, never sent by design, can hold data below
  // the point where frames may no longer start.
  const uint32_t sent_end = frames.empty() ? 0 : frames.back().adr + kDataSize;
  const uint32_t from = std::max(sent_end, 4 * kMaxWords);
  const uint32_t to = static_cast<uint32_t>(std::clamp<int32_t>(image.high, 0, Image::kSize));
  for (uint32_t i = from; i < to; ++i) {
    if (image.mem[i] != 0xFF) return i;
  }
  return std::nullopt;
}

void expected_ack(const FlashFrame& frame, uint8_t ack[kAckSize]) {
  uint8_t wire[kFrameSize];
  frame_bytes(frame, wire);
  sha256_or_abort(wire, sizeof wire, ack);
  std::replace(ack, ack + kAckSize, uint8_t{0}, uint8_t{1});
}
