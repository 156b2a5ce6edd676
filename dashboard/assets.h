#pragma once

// The page's files (dashboard/page/), embedded in the program when it is
// built (by embed.cmake).

#include <cstddef>
#include <string_view>

struct Asset {
  const char* name;  // "index.html"
  const unsigned char* data;
  size_t size;
};

extern const Asset kAssets[];
extern const size_t kAssetCount;

// The asset of that name, or null.
const Asset* find_asset(std::string_view name);

// The Content-Type of a file, by its extension.
const char* content_type(std::string_view name);
