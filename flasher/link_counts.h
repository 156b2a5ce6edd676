#pragma once

#include <atomic>
#include <cstdint>

// What one device's run has done so far, kept where a watching process can
// read it while the run goes on (the fleet puts these in memory shared with
// its children).
struct LinkCounts {
  std::atomic<uint32_t> acked{0};    // frames acknowledged
  std::atomic<uint32_t> resends{0};  // transmissions repeated after a wrong ack
  std::atomic<uint32_t> stalled{0};  // 1 when the line stopped taking bytes
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared between processes");
