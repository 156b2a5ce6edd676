#pragma once

// Helpers of the fwimage end-to-end tests: running the built program, the
// fixtures it reads, and the bytes an image proper holds, worked out here
// from the toolchain's own objcopy views.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace fwe2e {

using e2e::Outcome;
using test::Bytes;

inline Outcome fwimage(std::vector<std::string> args) {
  args.insert(args.begin(), FWIMAGE_BIN);
  return e2e::run(args);
}

inline std::string elf_fixture(const std::string& name) {
  return std::string(FIXTURES_DIR) + "/elf/" + name;
}
inline std::string key_fixture(const std::string& name) {
  return std::string(FIXTURES_DIR) + "/keys/" + name;
}

// The image proper of an objcopy view: its bytes padded with erased flash to
// the next 2 KiB, as the loaders round the image's end.
inline Bytes image_proper(const std::string& bin) {
  Bytes b = test::read_file(bin);
  b.resize((b.size() + 2047) / 2048 * 2048, 0xFF);
  return b;
}

inline std::string crc_text(const Bytes& b) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08lx", crc32(0, b.data(), static_cast<uInt>(b.size())));
  return buf;
}

inline std::string sha_text(const Bytes& b) {
  const e2e::Digest d = e2e::sha256(b.data(), b.size());
  return test::hex_of(d.data(), d.size());
}

// Standard output of a shell command that must succeed, as text.
inline std::string shell(const std::string& cmd) {
  const Bytes out = test::run_capture(cmd);
  return std::string(out.begin(), out.end());
}

// An Intel HEX file of the bytes at flash address adr, written by objcopy.
inline void write_hex_of(const std::string& path, const Bytes& bytes, uint32_t adr,
                         const test::TempDir& dir) {
  const std::string bin = dir.file("hex_source.bin");
  test::write_file(bin, bytes);
  char cmd[64];
  snprintf(cmd, sizeof cmd, " --change-addresses 0x%x ", adr);
  shell("objcopy -I binary -O ihex" + std::string(cmd) + bin + " " + path);
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The lines of standard error: exactly one for every refusal.
inline void expect_one_line(const Outcome& o, const std::string& line) {
  EXPECT_EQ(o.err, line + "\n");
}

}  // namespace fwe2e
