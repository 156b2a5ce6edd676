// CRC32 against the standard check value and zlib's crc32().

#include "imagelib/crypto/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint32_t crc_of(const std::string& s) {
  CRC32 crc;
  crc.init();
  crc.update(bytes(s), s.size());
  return crc.result();
}

TEST(CRC32, CheckValueAndEmptyInput) {
  EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc_of(""), 0u);
  CRC32 crc;
  crc.init();
  EXPECT_EQ(crc.update(nullptr, 0), 0xFFFFFFFFu);
}

TEST(CRC32, InitRestartsAUsedAccumulator) {
  CRC32 crc;
  crc.init();
  crc.update(bytes("garbage"), 7);
  crc.init();
  crc.update(bytes("123456789"), 9);
  EXPECT_EQ(crc.result(), 0xCBF43926u);
}

TEST(CRC32, PiecesAndSingleBytesMatchOneUpdate) {
  CRC32 split;
  split.init();
  split.update(bytes("1234"), 4);
  const uint32_t between = split.result();
  EXPECT_EQ(split.result(), between);  // result leaves the state alone
  EXPECT_EQ(split.update(bytes("56789"), 5), ~0xCBF43926u);
  EXPECT_EQ(split.result(), 0xCBF43926u);

  CRC32 single;
  single.init();
  for (char c : std::string("123456789")) {
    single.update(static_cast<uint8_t>(c));
    single.result();
  }
  EXPECT_EQ(single.result(), 0xCBF43926u);
}

TEST(CRC32, MatchesZlibOnRandomBuffers) {
  std::mt19937 gen(20240611);
  for (size_t n : {1u, 3u, 255u, 256u, 1000u, 65537u}) {
    std::vector<uint8_t> buf(n);
    for (auto& b : buf) b = static_cast<uint8_t>(gen());
    const auto want = static_cast<uint32_t>(crc32(0L, buf.data(), static_cast<uInt>(n)));

    CRC32 whole;
    whole.init();
    whole.update(buf.data(), n);
    EXPECT_EQ(whole.result(), want) << "n=" << n;

    const size_t cut = gen() % (n + 1);
    CRC32 parts;
    parts.init();
    parts.update(buf.data(), cut);
    parts.update(buf.data() + cut, n - cut);
    EXPECT_EQ(parts.result(), want) << "n=" << n << " cut=" << cut;
  }
}

// The CRC as defined, one bit at a time: apart from the library's table and zlib.
uint32_t crc_by_definition(const uint8_t* data, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Random buffers at random alignments, cut at random points into pieces fed
// through the buffer update (zlib), the byte update, or empty (also as a null
// pointer): always the CRC of the whole.
TEST(CRC32, BufferUpdatesMatchTheDefinitionAtAnySplit) {
  std::mt19937 gen(19);
  for (int round = 0; round < 400; ++round) {
    // Mostly short buffers, where zlib's head and tail loops and the
    // alignment decide; every tenth long enough for its wide loops.
    const size_t n = round % 10 == 0 ? gen() % 150000 : gen() % 300;
    std::vector<uint8_t> storage(n + 16);
    for (auto& b : storage) b = static_cast<uint8_t>(gen());
    const uint8_t* buf = storage.data() + gen() % 16;
    const uint32_t want = crc_by_definition(buf, n);

    std::vector<size_t> cuts = {0, n};
    for (size_t k = gen() % 6; k > 0; --k) cuts.push_back(n == 0 ? 0 : gen() % (n + 1));
    std::sort(cuts.begin(), cuts.end());

    CRC32 crc;
    crc.init();
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      const size_t from = cuts[i];
      const size_t len = cuts[i + 1] - from;
      uint32_t state = 0;
      if (len == 0) {
        state = crc.update(gen() % 2 ? nullptr : buf + from, 0);
      } else if (gen() % 4 == 0) {
        for (size_t j = 0; j < len; ++j) state = crc.update(buf[from + j]);
      } else {
        state = crc.update(buf + from, len);
      }
      ASSERT_EQ(state, ~crc.result());
      ASSERT_EQ(crc.result(), crc_by_definition(buf, cuts[i + 1]))
          << "n=" << n << " piece " << from << "+" << len;
    }
    EXPECT_EQ(crc.result(), want) << "n=" << n;
  }
}

}  // namespace
