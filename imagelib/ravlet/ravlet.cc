/*
 * Finds and claims the USB key through a libusb loaded at run time, and carries frames and APDUs
 * to it and back. Ravlet owns the context and at most one open handle; opening detaches any kernel
 * driver before claiming the interface, and releasing undoes this in reverse. An APDU is wrapped
 * into a frame by apdu_exchange, and exchange sends that frame either as fixed-size reports or as
 * one bulk transfer, then has take_payload extract the answer. The usb() table may be used only
 * once a context exists, because it is null when the library did not load.
 */
#include "imagelib/ravlet/ravlet.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "imagelib/crypto/secret.h"
#include "imagelib/ravlet/ravlet_frames.h"
#include "imagelib/ravlet/ravlet_io.h"
#include "imagelib/sys/endian.h"
#include "imagelib/sys/late_library.h"
#include "imagelib/sys/verbose.h"

using ravlet::kFrameMax;
using ravlet::kHeaderSize;
using ravlet::kReportSize;
using ravlet::Refusal;

namespace {

constexpr int kInterface = 0;
// Both directions use endpoint number 1; in USB the top bit of the address, 0x80, marks the one
// towards the host.
constexpr unsigned char kEndpointOut = 0x01;
constexpr unsigned char kEndpointIn = 0x81;
// Zero means no limit to libusb: a transfer blocks until the device answers or an error ends it.
constexpr unsigned kNoTimeout = 0;

// libusb is loaded when the first Ravlet is made, not at start-up: the
// commands that never touch a key do not pay for it and libudev beneath it.
// clang-format off
#if defined(LIBUSB_API_VERSION) && LIBUSB_API_VERSION >= 0x0100010A
#define RAVLET_USB_INIT(X) X(init_context)
#else
// Headers before this API version do not declare init_context, and the decltype in the table would
// not compile with it. The older pair sets the log level in a second call.
#define RAVLET_USB_INIT(X) X(init) X(set_option)
#endif
// The one list behind both the pointers and their lookup. A libusb function has to be named here
// before it can be called as usb().name.
#define RAVLET_USB_FUNCTIONS(X)                                                       \
  RAVLET_USB_INIT(X) X(exit) X(get_device_list) X(free_device_list)                    \
  X(get_device_descriptor) X(open) X(open_device_with_vid_pid) X(close)                \
  X(kernel_driver_active) X(detach_kernel_driver) X(attach_kernel_driver)              \
  X(claim_interface) X(release_interface) X(interrupt_transfer) X(bulk_transfer)
// clang-format on

struct Usb {
// decltype does not evaluate its operand, so the pointers get their exact types from the header
// without making the program link against libusb.
#define RAVLET_USB_POINTER(name) decltype(&libusb_##name) name = nullptr;
  RAVLET_USB_FUNCTIONS(RAVLET_USB_POINTER)
#undef RAVLET_USB_POINTER
  std::string error;  // why the table is not usable; empty when it is
};

Usb load_usb() {
  // Static, so that the library object outlives this call: the pointers in the returned table are
  // used long afterwards.
  static LateLibrary lib("libusb-1.0.so.0");
  Usb usb;
#define RAVLET_USB_FIND(name) lib.find(usb.name, "libusb_" #name);
  RAVLET_USB_FUNCTIONS(RAVLET_USB_FIND)
#undef RAVLET_USB_FIND
  usb.error = lib.error();
  return usb;
}

// The loaded table, or nullptr (with why in *error) when libusb is missing.
const Usb* usb_table(std::string* error = nullptr) {
  // Loaded on the first call and kept for the life of the process. A failed load is kept too, so
  // later calls report the same error without another attempt.
  static const Usb usb = load_usb();
  if (error) *error = usb.error;
  return usb.error.empty() ? &usb : nullptr;
}

// Only reached with a context, that is with a loaded table.
const Usb& usb() { return *usb_table(); }

// Every transfer of the exchange goes through these four. libusb takes a
// mutable buffer for both directions but only reads an OUT buffer.

bool report_out(libusb_device_handle* handle, const uint8_t report[kReportSize]) {
  int moved = 0;
  const int rc = usb().interrupt_transfer(handle, kEndpointOut, const_cast<uint8_t*>(report),
                                          int{kReportSize}, &moved, kNoTimeout);
  // libusb can report success for a short transfer, so the count is checked too; a report is only
  // good whole.
  if (rc < 0 || moved != int{kReportSize}) {
    if (verbose) fprintf(stderr, "interrupt_transfer OUT fail!(%d)\n", rc);
    return false;
  }
  return true;
}

bool report_in(libusb_device_handle* handle, uint8_t report[kReportSize]) {
  int moved = 0;
  const int rc =
      usb().interrupt_transfer(handle, kEndpointIn, report, int{kReportSize}, &moved, kNoTimeout);
  if (rc < 0 || moved != int{kReportSize}) {
    if (verbose) fprintf(stderr, "interrupt_transfer IN fail!(%d)\n", rc);
    return false;
  }
  dump_hex("[", report, int{kReportSize});
  return true;
}

bool bulk_out(libusb_device_handle* handle, const uint8_t* frame, int len) {
  int moved = 0;
  const int rc = usb().bulk_transfer(handle, kEndpointOut, const_cast<uint8_t*>(frame), len, &moved,
                                     kNoTimeout);
  if (verbose) fprintf(stderr, ">: libusb_bulk_transfer: %d [%d]\n", rc, moved);
  // A frame sent in part is as good as none: the device would wait for the rest.
  return rc >= 0 && moved == len;
}

// The bytes received, or -1.
int bulk_in(libusb_device_handle* handle, uint8_t* buf) {
  int moved = 0;
  // kFrameMax is the room offered, not the length expected: a shorter answer is normal. A count of
  // 0 is passed on and refused by exchange.
  const int rc = usb().bulk_transfer(handle, kEndpointIn, buf, int{kFrameMax}, &moved, kNoTimeout);
  if (verbose) fprintf(stderr, "<: libusb_bulk_transfer: %d [%d]\n", rc, moved);
  return rc < 0 ? -1 : moved;
}

// What the dumps show of a request: all of it, or, when its APDU carries a
// part of a private key, only the frame and APDU headers (and of each further
// report its channel id and sequence number): verbose traces end up in logs.
enum class Trace { kWhole, kHeaders };
constexpr int kApduHeader = 7;

// The smaller value wins, so a request shorter than its headers is not read past its end.
int shown(Trace trace, int len, int headers) {
  return trace == Trace::kWhole ? len : std::min(len, headers);
}

// Sends the request as reports and collects the response frame; the frame's
// length, or -1.
int exchange_reports(libusb_device_handle* handle, const uint8_t* req, size_t req_len,
                     ravlet::ReportAssembler& response, Trace trace) {
  Secret<kReportSize> report;
  const size_t count = ravlet::report_count(req_len);
  for (size_t i = 0; i < count; ++i) {
    ravlet::build_report(req, req_len, i, report.bytes);
    // The first report holds the frame header and then the start of the APDU; the later ones hold
    // a shorter header and then payload, which kHeaders must keep out of the trace.
    const int headers = i == 0 ? int{kHeaderSize} + kApduHeader : int{ravlet::kContHeader};
    dump_hex("]", report.bytes, shown(trace, int{kReportSize}, headers));
    if (!report_out(handle, report.bytes)) return -1;
  }
  // Reads until the assembler has a whole frame or refuses a report. The buffer of the requests is
  // reused, so each answer overwrites the last report sent.
  for (;;) {
    if (!report_in(handle, report.bytes)) return -1;
    switch (response.add(report.bytes)) {
      case ravlet::ReportAssembler::Step::kMore:
        continue;
      case ravlet::ReportAssembler::Step::kDone:
        return static_cast<int>(response.length());
      case ravlet::ReportAssembler::Step::kRefused:
        if (verbose) {
          fprintf(stderr, "ravlet_exchange: %s\n", ravlet::refusal_text(response.refusal()));
        }
        return -1;
    }
  }
}

// Frees the list on every way out of a function. The 1 also drops the list's reference on each
// device; an opened handle holds its own. It must go before the context ends.
struct DeviceList {
  libusb_device** devices = nullptr;
  ssize_t count = 0;
  ~DeviceList() {
    if (devices) usb().free_device_list(devices, 1);
  }
};

// A device whose descriptor cannot be read counts as no ravlet, so the walk simply passes it by.
bool is_ravlet(libusb_device* device) {
  libusb_device_descriptor desc;
  if (usb().get_device_descriptor(device, &desc) != 0) return false;
  return desc.idVendor == ravlet::kVendorId &&
         (desc.idProduct == ravlet::kProductHid || desc.idProduct == ravlet::kProductBulk);
}

// Sends one frame and stores the payload of the answer. *resp_len holds the room in resp on entry.
// Returns 0 or -1, and the early -1 results leave *resp_len as the caller set it.
int exchange(libusb_device_handle* handle, bool hid, const uint8_t* req, int req_len, uint8_t* resp,
             uint32_t* resp_len, Trace trace) {
  if (verbose) {
    fprintf(stderr, "ravlet_exchange(%p, %p, %d, %p, *%u)\n", static_cast<void*>(handle),
            static_cast<const void*>(req), req_len, static_cast<void*>(resp),
            resp_len ? *resp_len : 0u);
  }
  // Only whole frames that the device can answer in kind are sent.
  if (!handle || !req || !resp_len || req_len < static_cast<int>(kHeaderSize) ||
      req_len > static_cast<int>(kFrameMax) || (*resp_len > 0 && !resp)) {
    return -1;
  }
  dump_hex(">", req, shown(trace, req_len, int{kHeaderSize} + kApduHeader));
  const size_t len = static_cast<size_t>(req_len);
  // Seeds the assembler with the first four bytes of the request, read little-endian: 34 12 00 00
  // gives 0x1234.
  ravlet::ReportAssembler reports(load_le32(req));
  Secret<kFrameMax> bulk;
  const uint8_t* frame;
  int received;
  if (hid) {
    received = exchange_reports(handle, req, len, reports, trace);
    frame = reports.frame();
  } else {
    memset(bulk.bytes, 0, kFrameMax);
    // The answer is awaited only after the whole request went out; with no timeout, reading after
    // a failed send could block for good.
    received = bulk_out(handle, req, req_len) ? bulk_in(handle, bulk.bytes) : -1;
    frame = bulk.bytes;
  }
  if (received <= 0) return -1;
  // trace limits only what is shown of the request; the answer is dumped whole in either mode.
  dump_hex("<", frame, received);
  const Refusal refusal =
      ravlet::take_payload(req, frame, static_cast<size_t>(received), resp, resp_len);
  if (refusal != Refusal::kNone) {
    if (verbose) fprintf(stderr, "ravlet_exchange: %s\n", ravlet::refusal_text(refusal));
    return -1;
  }
  return 0;
}

// Wraps the APDU in a message frame and exchanges it. Unlike exchange, it sets *resp_len to 0 on
// every failure, so a caller cannot take the capacity for a payload length.
int apdu_exchange(libusb_device_handle* handle, bool hid, const uint8_t* apdu, unsigned apdu_len,
                  uint8_t* resp, uint32_t* resp_len, Trace trace) {
  if (verbose) {
    fprintf(stderr, "ravlet_apdu(%p, %p, %u, %p, *%u)\n", static_cast<void*>(handle),
            static_cast<const void*>(apdu), apdu_len, static_cast<void*>(resp),
            resp_len ? *resp_len : 0u);
  }
  if (!resp_len) return -1;
  // Tested before the frame is built, and this also keeps the later cast of the frame's size to
  // int in range.
  if (apdu_len > ravlet::kPayloadMax || (apdu_len > 0 && !apdu)) {
    *resp_len = 0;
    return -1;
  }
  ravlet::Bytes frame =
      ravlet::build_frame(ravlet::channel_id(), ravlet::kCmdMessage, apdu, apdu_len);
  const int rc =
      exchange(handle, hid, frame.data(), static_cast<int>(frame.size()), resp, resp_len, trace);
  // The frame may carry key material.
  OPENSSL_cleanse(frame.data(), frame.size());
  if (rc != 0) {
    *resp_len = 0;
    return rc;
  }
  // The status word is only traced: 0x9000 prints as "SW12:9000". A refusal by the device still
  // returns 0 here, so callers have to check the status word themselves.
  const int sw = ravlet::status_word(resp, *resp_len);
  if (sw >= 0 && verbose) fprintf(stderr, "SW12:%02x%02x\n", sw >> 8, sw & 0xFF);
  return 0;
}

}  // namespace

namespace ravlet {

// The process id stays the same between a request and its answer, and differs between processes
// running at the same time.
uint32_t channel_id() { return static_cast<uint32_t>(getpid()); }

// The result is dropped on purpose of the signature: a failed wink is not reported to the caller.
void wink(libusb_device_handle* handle, bool hid) {
  const Bytes frame = build_frame(channel_id(), kCmdWink, nullptr, 0);
  uint8_t resp[10];
  uint32_t resp_len = sizeof resp;
  ravlet_exchange(handle, hid, frame.data(), static_cast<int>(frame.size()), resp, &resp_len);
}

// Sends value as the one byte of payload. 0 needs both a completed exchange and an answer that
// lock_answer_ok accepts.
int lock(libusb_device_handle* handle, bool hid, uint8_t value) {
  const Bytes frame = build_frame(channel_id(), kCmdLock, &value, 1);
  uint8_t resp[10];
  uint32_t resp_len = sizeof resp;
  if (ravlet_exchange(handle, hid, frame.data(), static_cast<int>(frame.size()), resp, &resp_len) !=
      0) {
    return -1;
  }
  return lock_answer_ok(resp, resp_len) ? 0 : -1;
}

// With verbose the whole APDU is traced, so one that carries part of a private key belongs in
// send_secret_apdu.
int send_apdu(libusb_device_handle* handle, bool hid, const Bytes& apdu, uint8_t* resp,
              uint32_t* resp_len) {
  return ravlet_apdu(handle, hid, apdu.data(), static_cast<unsigned>(apdu.size()), resp, resp_len);
}

int send_secret_apdu(libusb_device_handle* handle, bool hid, const Bytes& apdu, uint8_t* resp,
                     uint32_t* resp_len) {
  return apdu_exchange(handle, hid, apdu.data(), static_cast<unsigned>(apdu.size()), resp, resp_len,
                       Trace::kHeaders);
}

}  // namespace ravlet

Ravlet::Ravlet() {
  // Without libusb no key can be found: the same results as an empty bus.
  if (std::string why; !usb_table(&why)) {
    if (verbose) fprintf(stderr, "ravlet: cannot load libusb: %s\n", why.c_str());
    // ctx_ stays null, and open(), present() and the walk test it before they call usb(), which
    // would dereference a null table.
    return;
  }
#if defined(LIBUSB_API_VERSION) && LIBUSB_API_VERSION >= 0x0100010A
  const libusb_init_option options[] = {
      {.option = LIBUSB_OPTION_LOG_LEVEL, .value = {.ival = LIBUSB_LOG_LEVEL_INFO}}};
  // A failed start leaves ctx_ null, the same state as a missing library. The 1 is the number of
  // entries in options.
  if (usb().init_context(&ctx_, options, 1) != 0) ctx_ = nullptr;
#else
  if (usb().init(&ctx_) != 0) {
    ctx_ = nullptr;
  } else {
    usb().set_option(ctx_, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);
  }
#endif
}

Ravlet::~Ravlet() {
  // The handle belongs to the context, so it has to be closed before exit. With no device open
  // this does nothing, which also covers the case without libusb.
  release(true);
  if (ctx_) usb().exit(ctx_);
}

int Ravlet::detach_driver() {
  // Only 0 skips the detach. An active driver (1) and a negative error both go on, so the result
  // of the detach decides.
  if (usb().kernel_driver_active(dev_handle_, kInterface) == 0) return 0;
  const int rc = usb().detach_kernel_driver(dev_handle_, kInterface);
  if (rc == 0) detached_ = true;
  return rc;
}

// The driver is attached while the handle is still open, because the call needs it. detached_ is
// cleared so that the next device does not inherit it.
void Ravlet::close_device() {
  if (detached_) {
    usb().attach_kernel_driver(dev_handle_, kInterface);
    detached_ = false;
  }
  usb().close(dev_handle_);
  dev_handle_ = nullptr;
}

void Ravlet::release(bool report) {
  if (!dev_handle_) return;
  // The interface is given up before close_device runs, since the kernel driver cannot bind to it
  // while it is claimed.
  const int rc = usb().release_interface(dev_handle_, kInterface);
  if (report && verbose) fprintf(stderr, "ravlet release : %d\n", rc);
  close_device();
}

int Ravlet::open() {
  // A device that is already open counts as success, so repeated calls are harmless.
  if (dev_handle_) return 1;
  if (!ctx_) return -1;
  dev_handle_ = usb().open_device_with_vid_pid(ctx_, ravlet::kVendorId, ravlet::kProductHid);
  if (!dev_handle_) {
    dev_handle_ = usb().open_device_with_vid_pid(ctx_, ravlet::kVendorId, ravlet::kProductBulk);
  }
  if (verbose) fprintf(stderr, "ravlet dev_handle_ %p\n", static_cast<void*>(dev_handle_));
  if (!dev_handle_) return -1;
  // The driver must go before the claim, which fails as busy while a driver holds the interface.
  // Until the claim succeeds, failures use close_device and not release, as there is no interface
  // to give up.
  const int detach = detach_driver();
  if (detach != 0) {
    if (verbose) fprintf(stderr, "libusb_detach_kernel_driver() @ device failed: %d\n", detach);
    close_device();
    return -1;
  }
  if (detached_ && verbose) fprintf(stderr, "ravlet detach : %d\n", 0);
  const int claim = usb().claim_interface(dev_handle_, kInterface);
  if (verbose) fprintf(stderr, "ravlet claim : %d\n", claim);
  if (claim != 0) {
    close_device();
    return -1;
  }
  return 1;
}

bool Ravlet::present() {
  if (!ctx_) return false;
  DeviceList list;
  list.count = usb().get_device_list(ctx_, &list.devices);
  // On failure the count is negative and devices stays null; raising the count to 0 makes the
  // range empty and the answer false.
  return std::any_of(list.devices, list.devices + std::max<ssize_t>(list.count, 0), is_ravlet);
}

bool Ravlet::for_each_ravlet(const std::function<bool()>& visit) {
  if (!ctx_) return false;
  release(false);  // a device opened by open() is met again in the walk
  DeviceList list;
  list.count = usb().get_device_list(ctx_, &list.devices);
  for (ssize_t i = 0; i < list.count; ++i) {
    libusb_device* device = list.devices[i];
    if (!is_ravlet(device)) continue;
    const int index = static_cast<int>(i);
    // The handle goes into dev_handle_ itself, so that detach_driver, close_device and whatever
    // visit calls act on this device.
    const int opened = usb().open(device, &dev_handle_);
    if (opened != 0) {
      if (verbose) fprintf(stderr, "libusb_open() @ device index: %d failed: %d\n", index, opened);
      // Nothing was opened, so there is nothing to close; the null keeps release from touching a
      // stale handle.
      dev_handle_ = nullptr;
      continue;
    }
    const int detach = detach_driver();
    if (detach != 0) {
      if (verbose) {
        fprintf(stderr, "libusb_detach_kernel_driver() @ device index: %d failed: %d\n", index,
                detach);
      }
      close_device();
      // One device that cannot be taken over does not end the walk; the next one is tried.
      continue;
    }
    const int claim = usb().claim_interface(dev_handle_, kInterface);
    if (claim != 0) {
      if (verbose) {
        fprintf(stderr, "libusb_claim_interface() @ device index: %d failed: %d\n", index, claim);
      }
      close_device();
      continue;
    }
    const bool done = visit();
    // Runs before done is looked at, so no device is left open whether the walk stops or goes on.
    release(false);
    if (done) return true;
  }
  return false;
}

int ravlet_exchange(libusb_device_handle* handle, bool hid, const uint8_t* req, int req_len,
                    uint8_t* resp, uint32_t* resp_len) {
  return exchange(handle, hid, req, req_len, resp, resp_len, Trace::kWhole);
}

int ravlet_apdu(libusb_device_handle* handle, bool hid, const uint8_t* apdu, unsigned apdu_len,
                uint8_t* resp, uint32_t* resp_len) {
  return apdu_exchange(handle, hid, apdu, apdu_len, resp, resp_len, Trace::kWhole);
}

void dump_hex(const char* label, const uint8_t* data, int len) {
  // Leaves before any text is built, so the calls on the transfer paths cost next to nothing
  // without verbose.
  if (!verbose) return;
  // A negative length is treated as 0; a direct cast would turn it into a huge size.
  const std::string text = ravlet::dump_text(label, data, len > 0 ? static_cast<size_t>(len) : 0);
  fputs(text.c_str(), stderr);
}
