#pragma once

// A scripted USB bus for the ravlet's unit tests: the libusb calls that the
// Ravlet code makes are replaced, in the one test binary that includes this
// header, by functions that serve fake devices. Each device answers whole
// request frames with scripted payloads, as U2F-HID reports (interrupt
// transfers) or in one bulk transfer, and every device operation and every
// command is written down in order. Faults are injected by transfer number.
//
// The framing here is written on its own, not with the library's functions,
// so that a fault in those cannot hide in the fake. Include this header in
// exactly one source file of a test binary.

#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fake {

using Bytes = std::vector<uint8_t>;

struct Device {
  uint16_t vendor = 0x1050;
  uint16_t product = 0x0211;
  bool descriptor_fails = false;
  int open_rc = 0;
  int kernel_active = 1;  // a kernel driver holds interface 0
  int detach_rc = 0;
  int claim_rc = 0;
  int release_rc = 0;
  // Payloads (data and SW12) of the answers to message frames, in order; 6F 00 when they run out.
  std::deque<Bytes> answers;
  Bytes lock_answer;  // payload of every answer to a lock
  // When set, answers every request instead of the script; nullopt: no answer.
  std::function<std::optional<Bytes>(const Bytes& request)> respond;
  // IN transfers served as they are, before any answer (for the exchange tests).
  std::deque<Bytes> raw_in;
  bool answer_requests = true;

  std::vector<Bytes> requests;       // whole request frames
  std::vector<Bytes> out_transfers;  // every OUT transfer's bytes
  int interrupt_transfers = 0;
  int bulk_transfers = 0;
  int in_without_answer = 0;  // IN transfers with nothing to give

  Bytes partial;  // the HID request being collected
  std::deque<Bytes> pending_in;
};

struct Bus {
  std::vector<Device> devices;
  std::vector<std::string> story;  // device operations and command names, in order
  int transfers = 0;               // every transfer on the bus so far
  int fail_at = -1;                // this transfer (0-based) fails with fail_rc
  int fail_rc = LIBUSB_ERROR_NO_DEVICE;
  int short_at = -1;  // this transfer moves one byte less than asked
  // When the request of this name arrives, the device is gone: it and every
  // later transfer fail with LIBUSB_ERROR_NO_DEVICE, and so do the releases.
  std::string unplug_at;
  bool unplugged = false;
  int open_handles = 0;
};

inline Bus& bus() {
  static Bus b;
  return b;
}

inline void reset() { bus() = Bus{}; }

inline char tokens[2][16][8];  // addresses that stand for devices and handles
inline libusb_device* device_ptr(size_t i) { return reinterpret_cast<libusb_device*>(tokens[0][i]); }
inline libusb_device_handle* handle_ptr(size_t i) {
  return reinterpret_cast<libusb_device_handle*>(tokens[1][i]);
}
inline size_t index_of(const void* p, int kind) {
  return static_cast<size_t>(static_cast<const char*>(p) - tokens[kind][0]) / 8;
}
inline Device& device_of(libusb_device_handle* h) { return bus().devices.at(index_of(h, 1)); }

inline void note(const std::string& what, libusb_device_handle* h) {
  bus().story.push_back(what + "#" + std::to_string(index_of(h, 1)));
}

// The name of a request: wink, lock100, lock0, select, info, PIN, sign, part<N>, register.
inline std::string command_name(const Bytes& f) {
  if (f.size() < 7) return "?";
  if (f[4] == 0x88) return "wink";
  if (f[4] == 0x84) return f.size() > 7 ? "lock" + std::to_string(f[7]) : "lock";
  if (f[4] != 0x83 || f.size() < 9) return "?";
  switch (f[8]) {
    case 0xA4:
      return "select";
    case 0x43:
      return "info";
    case 0x42:
      return "PIN";
    case 0x40:
      return "sign";
    case 0x66:
      return "part" + std::to_string(f[9]);
    case 0x01:
      return "register";
  }
  return "?";
}

// The APDU in a message frame.
inline Bytes apdu_of(const Bytes& f) { return Bytes(f.begin() + 7, f.end()); }

// A response frame with the request's channel id and command.
inline Bytes response_to(const Bytes& request, const Bytes& payload) {
  Bytes f(request.begin(), request.begin() + 5);
  f.push_back(static_cast<uint8_t>(payload.size() >> 8));
  f.push_back(static_cast<uint8_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// U2F-HID reports of a frame.
inline std::vector<Bytes> reports_of(const Bytes& f) {
  std::vector<Bytes> out;
  Bytes first(f.begin(), f.begin() + std::min<size_t>(64, f.size()));
  first.resize(64, 0);
  out.push_back(first);
  uint8_t seq = 0;
  for (size_t at = 64; at < f.size(); at += 59) {
    Bytes r(f.begin(), f.begin() + 4);
    r.push_back(seq++);
    r.insert(r.end(), f.begin() + at, f.begin() + std::min(f.size(), at + 59));
    r.resize(64, 0);
    out.push_back(r);
  }
  return out;
}

inline void take_request(Device& d, const Bytes& frame, bool hid) {
  d.requests.push_back(frame);
  bus().story.push_back(command_name(frame));
  if (command_name(frame) == bus().unplug_at) bus().unplugged = true;
  if (!d.answer_requests || bus().unplugged) return;
  std::optional<Bytes> payload;
  if (d.respond) {
    payload = d.respond(frame);
  } else if (frame[4] == 0x83) {
    if (d.answers.empty()) {
      payload = Bytes{0x6F, 0x00};
    } else {
      payload = d.answers.front();
      d.answers.pop_front();
    }
  } else if (frame[4] == 0x84) {
    payload = d.lock_answer;
  } else {
    payload = Bytes{};
  }
  if (!payload) return;
  const Bytes response = response_to(frame, *payload);
  if (hid) {
    for (const Bytes& r : reports_of(response)) d.pending_in.push_back(r);
  } else {
    d.pending_in.push_back(response);
  }
}

// A transfer's fate: the error to return, or 0 with the count to move.
inline int transfer_fault(int* count) {
  const int n = bus().transfers++;
  if (bus().unplugged) return LIBUSB_ERROR_NO_DEVICE;
  if (n == bus().fail_at) return bus().fail_rc;
  if (n == bus().short_at && *count > 0) --*count;
  return 0;
}

inline int transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                    int length, int* moved, bool hid) {
  Device& d = device_of(h);
  (hid ? d.interrupt_transfers : d.bulk_transfers)++;
  *moved = 0;
  int count = length;
  if (const int rc = transfer_fault(&count); rc != 0) return rc;
  if (endpoint == 0x01) {
    const Bytes sent(data, data + count);
    d.out_transfers.push_back(sent);
    if (!hid) {
      take_request(d, sent, false);
    } else if (count == 64) {
      if (d.partial.empty()) {
        const size_t total = 7 + (size_t{sent[5]} << 8 | sent[6]);
        d.partial.assign(sent.begin(), sent.begin() + std::min<size_t>(64, total));
      } else {
        const size_t total = 7 + (size_t{d.partial[5]} << 8 | d.partial[6]);
        const size_t take = std::min<size_t>(59, total - d.partial.size());
        d.partial.insert(d.partial.end(), sent.begin() + 5, sent.begin() + 5 + take);
      }
      if (d.partial.size() == 7 + (size_t{d.partial[5]} << 8 | d.partial[6])) {
        const Bytes frame = d.partial;
        d.partial.clear();
        take_request(d, frame, true);
      }
    }
    *moved = count;
    return 0;
  }
  std::deque<Bytes>& source = d.raw_in.empty() ? d.pending_in : d.raw_in;
  if (source.empty()) {
    // A real device would keep the host waiting; the fake says so instead.
    ++d.in_without_answer;
    return LIBUSB_ERROR_IO;
  }
  const Bytes next = source.front();
  source.pop_front();
  const int n = std::min<int>(count, static_cast<int>(next.size()));
  if (n > 0) memcpy(data, next.data(), static_cast<size_t>(n));
  *moved = n;
  return 0;
}

}  // namespace fake

extern "C" {

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
  static libusb_device* devices[17];
  const size_t n = fake::bus().devices.size();
  for (size_t i = 0; i < n; ++i) devices[i] = fake::device_ptr(i);
  devices[n] = nullptr;
  *list = devices;
  fake::bus().story.push_back("list");
  return static_cast<ssize_t>(n);
}

void libusb_free_device_list(libusb_device**, int) { fake::bus().story.push_back("free"); }

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  const fake::Device& d = fake::bus().devices.at(fake::index_of(dev, 0));
  if (d.descriptor_fails) return LIBUSB_ERROR_IO;
  memset(desc, 0, sizeof *desc);
  desc->idVendor = d.vendor;
  desc->idProduct = d.product;
  return 0;
}

int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  const size_t i = fake::index_of(dev, 0);
  fake::bus().story.push_back("open#" + std::to_string(i));
  if (const int rc = fake::bus().devices.at(i).open_rc; rc != 0) return rc;
  *handle = fake::handle_ptr(i);
  ++fake::bus().open_handles;
  return 0;
}

libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context*, uint16_t vendor,
                                                      uint16_t product) {
  for (size_t i = 0; i < fake::bus().devices.size(); ++i) {
    const fake::Device& d = fake::bus().devices[i];
    if (d.vendor == vendor && d.product == product && d.open_rc == 0) {
      fake::bus().story.push_back("open#" + std::to_string(i));
      ++fake::bus().open_handles;
      return fake::handle_ptr(i);
    }
  }
  return nullptr;
}

void libusb_close(libusb_device_handle* h) {
  fake::note("close", h);
  --fake::bus().open_handles;
}

int libusb_kernel_driver_active(libusb_device_handle* h, int interface) {
  return interface == 0 ? fake::device_of(h).kernel_active : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_detach_kernel_driver(libusb_device_handle* h, int) {
  fake::note("detach", h);
  return fake::device_of(h).detach_rc;
}

int libusb_attach_kernel_driver(libusb_device_handle* h, int) {
  fake::note("attach", h);
  return fake::bus().unplugged ? LIBUSB_ERROR_NO_DEVICE : 0;
}

int libusb_claim_interface(libusb_device_handle* h, int) {
  fake::note("claim", h);
  return fake::device_of(h).claim_rc;
}

int libusb_release_interface(libusb_device_handle* h, int) {
  fake::note("release", h);
  return fake::bus().unplugged ? LIBUSB_ERROR_NO_DEVICE : fake::device_of(h).release_rc;
}

int libusb_interrupt_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                              int length, int* moved, unsigned int) {
  return fake::transfer(h, endpoint, data, length, moved, true);
}

int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                         int length, int* moved, unsigned int) {
  return fake::transfer(h, endpoint, data, length, moved, false);
}

}  // extern "C"
