/*
 * Finds an embedded page file by its exact name and picks a Content-Type from the name's ending,
 * both by scanning a fixed table.
 */
#include "dashboard/assets.h"

const Asset* find_asset(std::string_view name) {
  for (size_t i = 0; i < kAssetCount; ++i) {
    if (name == kAssets[i].name) return &kAssets[i];
  }
  return nullptr;
}

const char* content_type(std::string_view name) {
  struct Type {
    std::string_view extension;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const Type& t : kTypes) {
    // Needs something before the extension: a bare ".js" gets application/octet-stream, and so
    // does "A.JS", since case counts.
    if (name.size() > t.extension.size() && name.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}
