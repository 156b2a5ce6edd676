#pragma once

// Simulated ravlets shown to the real libusb: a umockdev testbed with one USB
// device per key on bus 1 (device numbers 2, 3, ... in the order given),
// 1050:0211 held by a kernel driver or, in bulk mode, an unbound 1050:0200,
// and a usbdevfs emulation that carries the host's interrupt and bulk
// transfers to the key's firmware (simkey.h) and its answers back.
//
// Creating a Testbed sets UMOCKDEV_DIR in this process's environment; the
// code that talks to the keys must run in a process that has umockdev's
// preload library loaded (preload_environment()), which may be this one or
// a child. The usbdevfs requests are served on umockdev's worker thread, so
// the accessors below lock.

#include <glib-object.h>
#include <umockdev.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simkey.h"

namespace ravletsim {

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

class Testbed {
 public:
  static std::unique_ptr<Testbed> create(const std::vector<KeyConfig>& keys, std::string& error);
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  size_t size() const { return devices_.size(); }
  std::vector<std::string> log(size_t key) const;
  void clear_log(size_t key);
  std::array<uint8_t, 16> issue_token(size_t key);
  std::array<uint8_t, 32> token_id(size_t key) const;
  Bytes register_answer(size_t key) const;
  Bytes modulus(size_t key) const;

  // Whether a kernel driver holds the key's interface 0 now.
  bool driver_bound(size_t key) const;
  // The testbed directory (UMOCKDEV_DIR).
  const std::string& root() const { return root_; }

  struct Device;

 private:
  Testbed() = default;
  bool add(const KeyConfig& config, int devnum, std::string& error);

  GPtr<UMockdevTestbed> testbed_;
  std::string root_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// LD_PRELOAD for a process that is to see the testbed: umockdev's preload
// library in front of what is there already.
std::string preload_environment(const char* current);
// ASAN_OPTIONS that let a sanitized program run with that preload first.
std::string asan_environment(const char* current);

}  // namespace ravletsim
