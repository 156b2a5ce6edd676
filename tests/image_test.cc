// The memory image: construction, the bounds-checked byte store, random fill.

#include "imagelib/image/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// The flag and bounds of an image that nothing was loaded into.
void expect_fresh_bounds(const Image& img) {
  EXPECT_TRUE(img.ok);
  EXPECT_EQ(img.low, 0x80000);
  EXPECT_EQ(img.high, 0);
  EXPECT_EQ(img.base, 0);
  EXPECT_EQ(img.ro_base, 0x840000u);
  EXPECT_EQ(img.rx_base, 0x840000u);
  EXPECT_EQ(img.ro_end, 0u);
  EXPECT_EQ(img.rx_end, 0u);
}

TEST(Image, FreshImageIsErasedAndEmpty) {
  auto img = std::make_unique<Image>();
  expect_fresh_bounds(*img);
  EXPECT_EQ(sizeof img->mem, 0x80000u);
  EXPECT_TRUE(std::all_of(img->mem, img->mem + Image::kSize, [](uint8_t b) { return b == 0xFF; }));
}

struct PutCase {
  const char* name;
  std::vector<int32_t> indexes;  // stored in order, each with value 0x5A
  std::string err;
  bool ok;
  int32_t low;
  int32_t high;
};

TEST(Image, PutChecksBoundsAndWidens) {
  const PutCase cases[] = {
      {"last byte", {0x7FFFF}, "", true, 0x7FFFF, 0x7FFFF},
      {"first byte", {0}, "", true, 0, 0},
      {"one past the end", {0x80000}, "illegal adr 80000\n", false, 0x80000, 0},
      {"negative", {-1}, "illegal adr ffffffff\n", false, 0x80000, 0},
      {"most negative", {INT32_MIN}, "illegal adr 80000000\n", false, 0x80000, 0},
      {"high then low", {0x100, 0x80}, "", true, 0x80, 0x100},
      {"bad one between good ones",
       {0x10, 0x90000, 0x20},
       "illegal adr 90000\n",
       false,
       0x10,
       0x20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = std::make_unique<Image>();
    testing::internal::CaptureStderr();
    for (int32_t i : c.indexes) img->put(i, 0x5A);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(img->ok, c.ok);
    EXPECT_EQ(img->low, c.low);
    EXPECT_EQ(img->high, c.high);
    const auto stored = std::count(img->mem, img->mem + Image::kSize, 0x5A);
    const auto legal = std::count_if(c.indexes.begin(), c.indexes.end(),
                                     [](int32_t i) { return i >= 0 && i < Image::kSize; });
    EXPECT_EQ(stored, legal);
    for (int32_t i : c.indexes) {
      if (i >= 0 && i < Image::kSize) {
        EXPECT_EQ(img->mem[i], 0x5A);
      }
    }
  }
}

TEST(Image, PutOverwrites) {
  auto img = std::make_unique<Image>();
  img->put(0x40, 1);
  img->put(0x40, 0xFF);
  EXPECT_EQ(img->mem[0x40], 0xFF);
  EXPECT_EQ(img->low, 0x40);
  EXPECT_EQ(img->high, 0x40);
}

TEST(Image, FillRandomLeavesBoundsAlone) {
  auto img = std::make_unique<Image>();
  img->fill_random();
  expect_fresh_bounds(*img);
  // Random bytes: an erased value in most places would mean the fill did not happen.
  const auto erased = std::count(img->mem, img->mem + Image::kSize, 0xFF);
  EXPECT_LT(erased, Image::kSize / 128);
  // Both ends of the buffer are reached by the one read.
  const auto tail_erased =
      std::count(img->mem + Image::kSize - 4096, img->mem + Image::kSize, 0xFF);
  EXPECT_LT(tail_erased, 4096 / 32);
}

}  // namespace
