// CRC32 against the standard check value and zlib's crc32().

#include "imagelib/crypto/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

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

}  // namespace
