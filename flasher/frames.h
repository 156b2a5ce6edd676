#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "imagelib/image/image.h"

// The 1024-byte unit sent to the boot loader. On the wire: digest, seq, adr
// (both little-endian), data.
struct FlashFrame {
  uint8_t digest[32];  // SHA-256 of the wire bytes 32..1023
  uint32_t seq;        // bits 0-23 frame number, bit 31 last frame
  uint32_t adr;        // buffer index of data[0], a multiple of 4
  uint8_t data[984];
};

constexpr size_t kFrameSize = 1024;
constexpr size_t kAckSize = 32;
constexpr uint32_t kLastFrame = 0x80000000u;

// The frame's bytes exactly as they go out on the line.
void frame_bytes(const FlashFrame& frame, uint8_t out[kFrameSize]);

// Cuts a loaded image into frames; prints progress on stderr with verbose.
std::vector<FlashFrame> build_frames(const Image& image);

// Frames start in the first 256 KiB of the buffer only (flash addresses below
// 0x80000), so data above that may be left out. The buffer index of the first
// loaded, non-blank byte that none of `frames` carries, if there is one.
std::optional<uint32_t> first_unsent(const Image& image, const std::vector<FlashFrame>& frames);

// The ack the boot loader must return: SHA-256 of the wire bytes with every
// 0x00 replaced by 0x01.
void expected_ack(const FlashFrame& frame, uint8_t ack[kAckSize]);
