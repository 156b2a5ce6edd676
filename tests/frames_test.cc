// The frame builder: frame placement and skips, data and padding, digests,
// the wire layout and the expected ack.

#include "flasher/frames.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "imagelib/image/image.h"
#include "tests/support/test_util.h"

namespace {

using Digest = std::array<uint8_t, 32>;
using WordRange = std::pair<uint32_t, uint32_t>;  // [first, last) in 32-bit words

using test::VerboseOn;

Digest sha256(const uint8_t* data, size_t len) {
  Digest out{};
  unsigned int out_len = 0;
  EXPECT_EQ(EVP_Digest(data, len, out.data(), &out_len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(out_len, 32u);
  return out;
}

std::array<uint8_t, kFrameSize> wire(const FlashFrame& frame) {
  std::array<uint8_t, kFrameSize> out{};
  frame_bytes(frame, out.data());
  return out;
}

// Data in the given word ranges (never an erased byte), bounds as a HEX load
// of it would leave them.
std::unique_ptr<Image> image_with(const std::vector<WordRange>& ranges,
                                  uint64_t ro_base = 0x44000) {
  auto img = std::make_unique<Image>();
  for (const auto& [first, last] : ranges) {
    for (uint32_t i = 4 * first; i < 4 * last; ++i) img->put(i, static_cast<uint8_t>(i * 7 % 0xFF));
  }
  if (img->low <= img->high) img->high = (img->high + 2048) / 2048 * 2048;
  img->ro_base = ro_base;
  return img;
}

// What every frame must satisfy whatever the image: its data are the image
// bytes up to high and erased after, and the digest covers the wire bytes 32..1023.
void check_contents(const Image& img, const FlashFrame& f) {
  SCOPED_TRACE(testing::Message() << "frame at adr 0x" << std::hex << f.adr);
  const size_t copied = std::clamp<int64_t>(int64_t{img.high} - f.adr, 0, 984);
  EXPECT_EQ(f.adr % 4, 0u);
  EXPECT_EQ(std::memcmp(f.data, img.mem + f.adr, copied), 0);
  EXPECT_TRUE(std::all_of(f.data + copied, f.data + 984, [](uint8_t b) { return b == 0xFF; }));
  const auto bytes = wire(f);
  const Digest want = sha256(bytes.data() + 32, kFrameSize - 32);
  EXPECT_EQ(std::memcmp(f.digest, want.data(), 32), 0);
}

std::vector<std::pair<uint32_t, uint32_t>> adr_and_seq(const std::vector<FlashFrame>& frames) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& f : frames) out.emplace_back(f.adr, f.seq);
  return out;
}

TEST(BuildFrames, SkipsBetweenTwoBlocks) {
  auto img = image_with({{0x1000, 0x1100}, {0x3000, 0x3010}});
  const auto frames = build_frames(*img);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0x4000, 0}, {0x43D8, 1}, {0xC000, 0x80000002}};
  EXPECT_EQ(adr_and_seq(frames), want);
  for (const auto& f : frames) check_contents(*img, f);
  const auto last = wire(frames.back());
  const uint8_t seq_adr[] = {0x02, 0x00, 0x00, 0x80, 0x00, 0xC0, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(last.data() + 32, seq_adr, 8), 0);
}

TEST(BuildFrames, FrameOnTheGridIsSentBlank) {
  auto img = image_with({{0x1000, 0x1F60}, {0x3000, 0x3100}});
  const auto frames = build_frames(*img);
  ASSERT_EQ(frames.size(), 19u);
  for (uint32_t n = 0; n < 17; ++n) {
    EXPECT_EQ(frames[n].adr, 4 * (0x1000 + 246 * n));
    EXPECT_EQ(frames[n].seq, n);
  }
  EXPECT_EQ(frames[16].adr, 4u * 0x1F60);
  EXPECT_TRUE(
      std::all_of(frames[16].data, frames[16].data + 984, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(frames[17].adr, 4u * 0x3000);
  EXPECT_EQ(frames[17].seq, 17u);
  EXPECT_EQ(frames[18].adr, 4u * 0x30F6);
  EXPECT_EQ(frames[18].seq, 18u | kLastFrame);
  for (const auto& f : frames) check_contents(*img, f);
}

struct VerboseCase {
  const char* name;
  std::vector<WordRange> ranges;
  uint64_t ro_base;
  std::vector<uint32_t> adrs;
  std::string err;
};

TEST(BuildFrames, StartsAndVerboseLines) {
  const VerboseCase cases[] = {
      {"two blocks",
       {{0x1000, 0x1100}, {0x3000, 0x3010}},
       0x44000,
       {0x4000, 0x43D8, 0xC000},
       "..startAdr 00000000\n..maxAdr 0x0000c800\n..dropped to 0x0000c040\n"
       "..skipping from 0x00000000 to 0x00004000\n..skipping from 0x000047b0 to 0x0000c000\n"},
      {"window start: the first 16 KiB are left out",
       {{0x40, 0x50}, {0x1000, 0x1010}},
       0x40000,
       {0x4000},
       "..startAdr 00004000\n..maxAdr 0x00004800\n..dropped to 0x00004040\n"
       "..skipping from 0x00000000 to 0x00004000\n"},
      {"window start: the first frame jumps to the block of the first data",
       {{0x40, 0x50}, {0x1300, 0x1310}},
       0x40000,
       {0x4800, 0x4BD8},
       "..startAdr 00004000\n..maxAdr 0x00005000\n..dropped to 0x00004c40\n"
       "..skipping from 0x00000000 to 0x00004800\n"},
      {"window start: data only in the first 16 KiB",
       {{0x0, 0x800}},
       0x40000,
       {},
       "..startAdr 00004000\n..maxAdr 0x00002000\n..dropped to 0x00002000\n"},
      {"data at the buffer start is sent from 0",
       {{0x0, 0x10}},
       0x40000 + 0x400,
       {0x0},
       "..startAdr 00000000\n..maxAdr 0x00000800\n..dropped to 0x00000040\n"},
      {"nothing loaded",
       {},
       0x840000,
       {},
       "..startAdr 00000000\n..maxAdr 0x00000000\n..dropped to 0x00000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = image_with(c.ranges, c.ro_base);
    VerboseOn on;
    testing::internal::CaptureStderr();
    const auto frames = build_frames(*img);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    std::vector<uint32_t> adrs;
    for (const auto& f : frames) adrs.push_back(f.adr);
    EXPECT_EQ(adrs, c.adrs);
  }
}

TEST(BuildFrames, BlankImageHasNoFrames) {
  auto img = std::make_unique<Image>();
  for (int32_t i = 0x4000; i < 0x6000; ++i) img->put(i, 0xFF);
  img->high = 0x6000;
  img->ro_base = 0x44000;
  VerboseOn on;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(build_frames(*img).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "..startAdr 00000000\n..maxAdr 0x00006000\n..dropped to 0x00000000\n");
}

TEST(BuildFrames, LastFrameEndsAtHigh) {
  struct Case {
    const char* name;
    uint32_t data_end;  // byte index just past the loaded data
    int32_t high;
    size_t frames;
  };
  const Case cases[] = {
      {"exactly 984 bytes: one frame", 0x4000 + 984, 0x4000 + 984, 1},
      {"one word more: two frames", 0x4000 + 988, 0x4000 + 988, 2},
      {"high inside the frame", 0x4100, 0x4100, 1},
      {"high not on a word", 0x4102, 0x4102, 1},
      {"high rounded to a block", 0x4100, 0x4800, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = image_with({});
    for (uint32_t i = 0x4000; i < c.data_end; ++i) img->put(i, 0x11);
    // Bytes past high are not part of the image and must not be sent.
    std::fill(img->mem + c.high, img->mem + c.high + 0x400, 0x55);
    img->high = c.high;
    const auto frames = build_frames(*img);
    ASSERT_EQ(frames.size(), c.frames);
    for (size_t n = 0; n < frames.size(); ++n) {
      EXPECT_EQ(frames[n].seq, n | (n + 1 == frames.size() ? kLastFrame : 0));
      check_contents(*img, frames[n]);
    }
  }
}

TEST(BuildFrames, OnlyTheFirst256KiBStartFrames) {
  auto img = image_with({{0x1000, 0x20000}});
  ASSERT_EQ(img->high, 0x80000);
  const auto frames = build_frames(*img);
  ASSERT_EQ(frames.size(), 250u);  // ceil((0x10000 - 0x1000) / 246)
  const FlashFrame& last = frames.back();
  EXPECT_LT(last.adr, 0x40000u);
  EXPECT_GT(last.adr + 984, 0x40000u);  // reaches past it, with the image bytes there
  EXPECT_EQ(last.seq, 249u | kLastFrame);
  for (const auto& f : frames) check_contents(*img, f);
}

// Random sparse images: whatever is skipped, frames keep their numbers without
// gaps, never overlap, and together carry every non-blank word that may start one.
TEST(BuildFrames, RandomImagesLoseNothing) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<WordRange> ranges;
    uint32_t w = rng() % 0x2000;
    while (w < 0x14000) {
      const uint32_t len = 1 + rng() % (rng() % 2 ? 8 : 600);
      ranges.push_back({w, w + len});
      w += len + rng() % (rng() % 2 ? 40 : 3000);
    }
    auto img = image_with(ranges, rng() % 2 ? 0x40000 : 0x44000);
    const auto frames = build_frames(*img);
    ASSERT_FALSE(frames.empty());
    std::vector<bool> covered(0x20000, false);
    for (size_t n = 0; n < frames.size(); ++n) {
      const FlashFrame& f = frames[n];
      EXPECT_EQ(f.seq, n | (n + 1 == frames.size() ? kLastFrame : 0));
      if (n > 0) {
        EXPECT_GE(f.adr, frames[n - 1].adr + 984);
      }
      check_contents(*img, f);
      for (uint32_t k = f.adr / 4; k < f.adr / 4 + 246; ++k) covered[k] = true;
    }
    const uint32_t first = img->ro_base == 0x40000 ? 0x1000 : 0;
    for (uint32_t k = first; k < 0x10000; ++k) {
      const uint8_t* p = img->mem + 4 * k;
      const bool blank = (p[0] & p[1] & p[2] & p[3]) == 0xFF;
      if (!blank && !covered[k]) ADD_FAILURE() << "word 0x" << std::hex << k << " not sent";
    }
  }
}

TEST(FrameBytes, WireLayoutIsLittleEndian) {
  FlashFrame f{};
  for (int i = 0; i < 32; ++i) f.digest[i] = static_cast<uint8_t>(0xA0 + i);
  f.seq = 0x80123456;
  f.adr = 0x0003F3D8;
  for (int i = 0; i < 984; ++i) f.data[i] = static_cast<uint8_t>(i);
  const auto b = wire(f);
  EXPECT_EQ(std::memcmp(b.data(), f.digest, 32), 0);
  const uint8_t fields[] = {0x56, 0x34, 0x12, 0x80, 0xD8, 0xF3, 0x03, 0x00};
  EXPECT_EQ(std::memcmp(b.data() + 32, fields, 8), 0);
  EXPECT_EQ(std::memcmp(b.data() + 40, f.data, 984), 0);
}

TEST(ExpectedAck, DigestOfTheWholeFrameWithoutZeroBytes) {
  auto img = image_with({{0x1000, 0x1100}});
  FlashFrame f = build_frames(*img).front();
  // Vary the frame until its raw digest holds both a 0x00 and a 0x01 byte.
  Digest raw{};
  for (uint32_t v = 0;; ++v) {
    ASSERT_LT(v, 100000u);
    std::memcpy(f.data, &v, sizeof v);
    const auto b = wire(f);
    raw = sha256(b.data(), b.size());
    const auto has = [&](uint8_t x) { return std::find(raw.begin(), raw.end(), x) != raw.end(); };
    if (has(0x00) && has(0x01)) break;
  }
  uint8_t ack[kAckSize];
  expected_ack(f, ack);
  for (size_t i = 0; i < kAckSize; ++i) {
    EXPECT_NE(ack[i], 0x00);
    EXPECT_EQ(ack[i], raw[i] == 0x00 ? 0x01 : raw[i]) << "byte " << i;
  }
  // The digest field is part of what the ack covers.
  f.digest[0] ^= 1;
  uint8_t other[kAckSize];
  expected_ack(f, other);
  EXPECT_NE(std::memcmp(ack, other, kAckSize), 0);
}

TEST(FrameDigest, WithoutSha256TheRunEnds) {
  // In a fresh process where only the null provider is active, no digest can
  // be computed: neither a frame nor an ack may go out with an unset digest.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto img = image_with({{0x1000, 0x1100}});
  EXPECT_DEATH(
      {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        OSSL_PROVIDER_load(nullptr, "null");
        build_frames(*img);
      },
      "cannot compute SHA-256");
  EXPECT_DEATH(
      {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        OSSL_PROVIDER_load(nullptr, "null");
        uint8_t ack[kAckSize];
        expected_ack(FlashFrame{}, ack);
      },
      "cannot compute SHA-256");
}

}  // namespace

namespace {

// Only bytes no frame carries count; the frames that start below 0x40000
// carry some bytes above it.
TEST(FirstUnsent, FindsTheFirstDataByteNoFrameCarries) {
  struct Case {
    const char* name;
    std::vector<WordRange> data;
    uint64_t ro_base;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"all below the limit", {{0x1000, 0x1100}, {0xFF00, 0x10000}}, 0x44000, std::nullopt},
      // Frames follow each other from word 0xF000; the last starts at word
      // 0xFF60 and reaches word 0x10056 (byte 0x40158).
      {"carried by the last frame", {{0xF000, 0x10056}}, 0x44000, std::nullopt},
      {"one word past the last frame", {{0xF000, 0x10057}}, 0x44000, 0x40158},
      {"far above", {{0x1000, 0x1100}, {0x14000, 0x14001}}, 0x44000, 0x50000},
      {"only above: no frame at all", {{0x10000, 0x10010}}, 0x44000, 0x40000},
      {"only in the first 16 KiB, never sent", {{0x10, 0x20}}, 0x40000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto img = image_with(c.data, c.ro_base);
    const auto frames = build_frames(*img);
    EXPECT_EQ(first_unsent(*img, frames), c.want);
    if (c.want) {
      // Nothing at or above it is in a frame.
      for (const FlashFrame& f : frames) EXPECT_LE(f.adr + 984, *c.want);
    }
  }
}

}  // namespace
