/*
 * Puts simulated keys on a mock USB bus, so that a host program can reach them through ordinary
 * usbdevfs calls. For each key, add() publishes sysfs attributes and descriptors, attaches an
 * ioctl handler to the device node and puts a FIFO in the node's place for polling. A submitted
 * OUT transfer feeds the SimKey, whose packets then complete waiting IN transfers; finished
 * transfers queue up until the client reaps them. The FIFO shows by its fill level whether
 * anything is there to reap. Ioctl callbacks and the Testbed accessors share each device's state
 * under that device's mutex.
 */
#include "testbed.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "imagelib/sys/fd.h"

namespace ravletsim {
namespace {

constexpr uint16_t kVendor = 0x1050;
constexpr uint16_t kHidProduct = 0x0211;
constexpr uint16_t kBulkProduct = 0x0200;
constexpr uint8_t kOut = 0x01;
// The endpoint number is 1 in both directions; the high bit marks IN, from device to host.
constexpr uint8_t kIn = 0x81;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

// A GError needs its own release function, because it owns the message string besides itself.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The device descriptor and configuration 1 with interface 0 and its two
// endpoints: interrupt endpoints under a HID interface for 1050:0211, bulk
// endpoints under a vendor interface for 1050:0200. No string descriptors.
Bytes descriptors(bool bulk) {
  const uint16_t product = bulk ? kBulkProduct : kHidProduct;
  // USB descriptors store 16-bit values low byte first. The casts are needed as well, since a
  // braced byte list does not accept a computed int.
  auto lo = [](unsigned v) { return static_cast<uint8_t>(v); };
  auto hi = [](unsigned v) { return static_cast<uint8_t>(v >> 8); };
  // bLength, type, bcdUSB 2.00, class, subclass, protocol, bMaxPacketSize0,
  // idVendor, idProduct, bcdDevice 1.00, iManufacturer, iProduct, iSerial, configurations
  Bytes device = {18,          0x01,        0x00,        0x02, 0,    0, 0, 64, lo(kVendor),
                  hi(kVendor), lo(product), hi(product), 0x00, 0x01, 0, 0, 0,  1};
  // interface 0, alternate 0, two endpoints, class HID or vendor specific
  Bytes iface = {9, 0x04, 0, 0, 2, lo(bulk ? 0xFF : 0x03), 0, 0, 0};
  // HID 1.11 with one 34-byte report descriptor
  if (!bulk) iface.insert(iface.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 34, 0});
  for (const uint8_t ep : {kOut, kIn}) {
    // 64-byte interrupt endpoints polled every 5 ms, or bulk endpoints
    iface.insert(iface.end(), {7, 0x05, ep, lo(bulk ? 0x02 : 0x03), 64, 0, lo(bulk ? 0 : 5)});
  }
  // The total covers the 9-byte configuration header and all that follows it: 9 + 9 + 9 + 7 + 7 =
  // 41 bytes for HID, and 9 + 9 + 7 + 7 = 32 for bulk, which has no HID descriptor.
  const unsigned total = 9 + static_cast<unsigned>(iface.size());
  // configuration 1: one interface, bus powered, 100 mA
  Bytes d = device;
  d.reserve(device.size() + 9 + iface.size());  // GCC 12 at -O3 misjudges the inserts' bounds otherwise
  // The last byte counts in units of 2 mA, hence 50.
  d.insert(d.end(), {9, 0x02, lo(total), hi(total), 1, 1, 0, 0x80, 50});
  d.insert(d.end(), iface.begin(), iface.end());
  return d;
}

// Reads and writes the FIFO without blocking until it is empty or full.
void drain(int fd) {
  char buf[4096];
  // An empty FIFO makes read() fail at once only because the descriptor is non-blocking; on a
  // blocking one this loop, like that in fill(), would hang.
  while (read(fd, buf, sizeof buf) > 0) {
  }
}
void fill(int fd) {
  static const char buf[4096] = {};
  while (write(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

// One simulated key on the bus, and the usbdevfs state of its node.
struct Testbed::Device {
  // A submitted transfer with its claims on client memory. It sits in exactly one of the two
  // queues below and moves from waiting_in to done through finish().
  struct Urb {
    GPtr<UMockdevIoctlData> data;    // the client's struct usbdevfs_urb
    GPtr<UMockdevIoctlData> buffer;  // its transfer buffer
    UMockdevIoctlClient* client;     // identity only
    usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
  };

  // Taken by the two signal callbacks and by the Testbed accessors. The other methods expect it to
  // be held already and must not lock it again.
  mutable std::mutex mutex;
  std::unique_ptr<SimKey> key;
  std::string node;  // /dev/bus/usb/001/NNN
  GPtr<UMockdevIoctlBase> handler;
  UniqueFd fifo;
  // Never true together with claimed: claiming is refused while the driver is bound, and binding
  // while the interface is claimed.
  bool driver_bound = false;
  bool claimed = false;
  bool unplugged = false;
  int transfers = 0;
  std::deque<Urb> waiting_in;  // IN transfers the key has nothing for yet
  std::deque<Urb> done;        // finished transfers the host has not reaped

  // The node polls writable exactly while a finished transfer waits to be reaped.
  void signal() {
    // Safe to repeat, since filling a full FIFO or draining an empty one changes nothing. It must
    // follow every change to done, or the client's poll would miss a transfer or wake for none.
    if (done.empty()) {
      fill(fifo.get());
    } else {
      drain(fifo.get());
    }
  }

  void finish(Urb urb, int status) {
    // Zero for success or a negative errno value, as the kernel reports it. The transfer must have
    // left waiting_in before, or it would be queued twice.
    urb.urb()->status = status;
    done.push_back(std::move(urb));
  }

  // Gives waiting IN transfers what the key has to send.
  void serve_in() {
    // Pairs the oldest transfer with the oldest packet until one side runs out, so it does not
    // matter whether the host asks first or the key answers first.
    while (!waiting_in.empty() && key->has_output()) {
      Urb urb = std::move(waiting_in.front());
      waiting_in.pop_front();
      const Bytes packet = key->take_output();
      // A transfer of length 0 has no buffer, hence no room and no copy below.
      const size_t room = static_cast<size_t>(urb.buffer ? urb.buffer->data_len : 0);
      const size_t n = std::min(packet.size(), room);
      if (n) memcpy(urb.buffer->data, packet.data(), n);
      urb.urb()->actual_length = static_cast<int>(n);
      // A packet larger than the buffer is cut and its rest is lost: 64 bytes into room for 32
      // deliver 32 and report an overflow. The length is set before this line because the transfer
      // is moved away here.
      finish(std::move(urb), packet.size() > room ? -EOVERFLOW : 0);
    }
  }

  void unplug() {
    unplugged = true;
    key->note("unplug");
    // Transfers already in done stay there, so the client can still reap what was finished before
    // the key went.
    while (!waiting_in.empty()) {
      finish(std::move(waiting_in.front()), -ENODEV);
      waiting_in.pop_front();
    }
  }

  // SUBMITURB: OUT data goes to the key at once; IN transfers wait for its answer.
  int submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* raw = nullptr;
    GPtr<UMockdevIoctlData> data(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &raw));
    GErrorPtr error(raw);
    if (!data) return EFAULT;
    auto* u = reinterpret_cast<usbdevfs_urb*>(data->data);
    if (u->type != USBDEVFS_URB_TYPE_BULK && u->type != USBDEVFS_URB_TYPE_INTERRUPT) return EINVAL;
    if (u->endpoint != kOut && u->endpoint != kIn) return ENOENT;
    if (!claimed) return EINVAL;
    // Counts in both directions, but only transfers that passed the checks above. With the unplug
    // set for transfer 3, the third submission itself already fails with ENODEV.
    if (++transfers == key->unplug_at()) unplug();
    if (unplugged) return ENODEV;
    GPtr<UMockdevIoctlData> buffer;
    if (u->buffer_length > 0) {
      // Resolved relative to the client's struct, because the buffer address is a field inside it.
      buffer.reset(umockdev_ioctl_data_resolve(data.get(), offsetof(usbdevfs_urb, buffer),
                                               static_cast<size_t>(u->buffer_length), &raw));
      error.reset(raw);
      if (!buffer) return EFAULT;
    }
    Urb urb{std::move(data), std::move(buffer), client};
    if (u->endpoint == kOut) {
      key->receive(urb.buffer ? urb.buffer->data : nullptr, static_cast<size_t>(u->buffer_length));
      u->actual_length = u->buffer_length;
      // Queued ahead of serve_in(), so the host reaps its OUT transfer before the answer it
      // caused.
      finish(std::move(urb), 0);
    } else {
      u->actual_length = 0;
      waiting_in.push_back(std::move(urb));
    }
    // Needed for both directions: new OUT data may have produced packets for waiting transfers,
    // and a new IN transfer may find packets already queued.
    serve_in();
    return 0;
  }

  // REAPURB(NDELAY): hands the oldest finished transfer back to its client.
  int reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    auto it =
        std::find_if(done.begin(), done.end(), [&](const Urb& u) { return u.client == client; });
    // A client still gets its finished transfers after an unplug; ENODEV appears only when none of
    // them are left. EAGAIN sends it back to polling.
    if (it == done.end()) return unplugged ? ENODEV : EAGAIN;
    GError* raw = nullptr;
    GPtr<UMockdevIoctlData> slot(umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &raw));
    GErrorPtr error(raw);
    // The client receives the address of its own struct, by which it recognises the transfer. The
    // entry is erased only after that worked, so a failed write loses nothing.
    if (!slot || !umockdev_ioctl_data_set_ptr(slot.get(), 0, it->data.get())) return EFAULT;
    done.erase(it);
    return 0;
  }

  int discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    gulong addr = 0;
    // Here the argument is the address of the client's struct itself, not a pointer to something
    // to read, so it is only compared with the addresses of waiting transfers.
    memcpy(&addr, arg->data, std::min(sizeof addr, static_cast<size_t>(arg->data_len)));
    auto it = std::find_if(waiting_in.begin(), waiting_in.end(), [&](const Urb& u) {
      return u.client == client && u.data->client_addr == addr;
    });
    // A transfer that is already finished can no longer be cancelled and is found by reap()
    // instead.
    if (it == waiting_in.end()) return EINVAL;
    Urb urb = std::move(*it);
    waiting_in.erase(it);
    // A cancelled transfer is not dropped: it is queued with -ENOENT, and the client has to reap
    // it like any other.
    finish(std::move(urb), -ENOENT);
    return 0;
  }

  // USBDEVFS_IOCTL: the kernel driver let go of interface 0, or taken back.
  long driver_ioctl(UMockdevIoctlData* arg, int& err) {
    GError* raw = nullptr;
    GPtr<UMockdevIoctlData> cmd(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), &raw));
    GErrorPtr error(raw);
    // The comma expression stores the error code and then returns -1, the form the other error
    // returns here share.
    if (!cmd) return err = EFAULT, -1;
    const auto* c = reinterpret_cast<const usbdevfs_ioctl*>(cmd->data);
    if (c->ifno != 0) return err = EINVAL, -1;
    if (unplugged) return err = ENODEV, -1;
    if (c->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
      if (!driver_bound) return err = ENODATA, -1;
      driver_bound = false;
      key->note("detach");
      return 0;
    }
    if (c->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
      if (claimed) return err = EBUSY, -1;
      driver_bound = true;
      key->note("attach");
      return 1;  // the number of drivers bound
    }
    return err = ENOTTY, -1;
  }

  // Returns 0 or a positive errno value and leaves err alone; the callers pass it through
  // result().
  long interface_arg(UMockdevIoctlData* arg, unsigned& ifno) {
    GError* raw = nullptr;
    GPtr<UMockdevIoctlData> n(umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &raw));
    GErrorPtr error(raw);
    if (!n) return EFAULT;
    memcpy(&ifno, n->data, sizeof ifno);
    return 0;
  }

  long get_driver(UMockdevIoctlData* arg, int& err) {
    GError* raw = nullptr;
    GPtr<UMockdevIoctlData> gd(
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), &raw));
    GErrorPtr error(raw);
    if (!gd) return err = EFAULT, -1;
    auto* g = reinterpret_cast<usbdevfs_getdriver*>(gd->data);
    if (g->interface != 0) return err = EINVAL, -1;
    // A claim shows up as the driver usbfs. Without claim or driver the answer is ENODATA, which
    // differs from an empty name.
    const char* name = claimed ? "usbfs" : driver_bound ? "usbhid" : nullptr;
    if (!name) return err = ENODATA, -1;
    snprintf(g->driver, sizeof g->driver, "%s", name);
    return 0;
  }

  long put_u32(UMockdevIoctlData* arg, uint32_t value, int& err) {
    GError* raw = nullptr;
    GPtr<UMockdevIoctlData> v(umockdev_ioctl_data_resolve(arg, 0, sizeof value, &raw));
    GErrorPtr error(raw);
    if (!v) return err = EFAULT, -1;
    memcpy(v->data, &value, sizeof value);
    return 0;
  }

  long handle(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg,
              int& err) {
    // Turns a plain errno value into the pair the ioctl needs, -1 with err set, or 0. Methods that
    // take err themselves set it directly and are returned as they are.
    auto result = [&](int e) -> long {
      err = e;
      return e ? -1 : 0;
    };
    switch (request) {
      case USBDEVFS_SUBMITURB:
        return result(submit(client, arg));
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        return result(reap(client, arg));
      case USBDEVFS_DISCARDURB:
        return result(discard(client, arg));
      case USBDEVFS_IOCTL:
        return driver_ioctl(arg, err);
      case USBDEVFS_GETDRIVER:
        return get_driver(arg, err);
      case USBDEVFS_CLAIMINTERFACE: {
        unsigned ifno = 0;
        if (const long e = interface_arg(arg, ifno)) return result(static_cast<int>(e));
        if (unplugged) return result(ENODEV);
        if (ifno != 0) return result(ENOENT);
        // The claim does not push the driver aside; the host must first disconnect it, which
        // driver_ioctl() handles.
        if (driver_bound) return result(EBUSY);
        // Claiming twice succeeds, but only the first claim is logged.
        if (!claimed) key->note("claim");
        claimed = true;
        return 0;
      }
      case USBDEVFS_RELEASEINTERFACE: {
        unsigned ifno = 0;
        if (const long e = interface_arg(arg, ifno)) return result(static_cast<int>(e));
        if (unplugged) return result(ENODEV);
        if (ifno != 0 || !claimed) return result(EINVAL);
        claimed = false;
        key->note("release");
        return 0;
      }
      case USBDEVFS_GET_CAPABILITIES:
        return put_u32(arg, USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM, err);
      case USBDEVFS_GET_SPEED:
        return 3;  // USB_SPEED_HIGH
      case USBDEVFS_SETCONFIGURATION:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
        // Accepted without effect while the key is plugged in: queues, claim and key state stay as
        // they are.
        return unplugged ? result(ENODEV) : 0;
      default:
        // Printed so that a host library using a request not simulated here shows up in the test
        // output instead of failing without a trace.
        fprintf(stderr, "ravletsim: unhandled usbdevfs request 0x%lx\n", request);
        return result(ENOTTY);
    }
  }

  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* d = static_cast<Device*>(self);
    std::lock_guard<std::mutex> lock(d->mutex);
    int err = 0;
    const long res = d->handle(client, umockdev_ioctl_client_get_request(client),
                               umockdev_ioctl_client_get_arg(client), err);
    umockdev_ioctl_client_complete(client, res, err);
    // Runs after every request, whatever it was, because submit, reap and discard can each change
    // done.
    d->signal();
    return TRUE;
  }

  // A closed node: the kernel drops its transfers and its claim.
  static void on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* d = static_cast<Device*>(self);
    std::lock_guard<std::mutex> lock(d->mutex);
    auto mine = [&](const Urb& u) { return u.client == client; };
    // Nobody could reap these any more, as reap() matches by client. A leftover in done would keep
    // the node writable for good.
    std::erase_if(d->waiting_in, mine);
    std::erase_if(d->done, mine);
    d->claimed = false;
    d->signal();
  }
};

std::unique_ptr<Testbed> Testbed::create(const std::vector<KeyConfig>& keys, std::string& error) {
  std::unique_ptr<Testbed> bed(new Testbed());
  bed->testbed_.reset(umockdev_testbed_new());
  GString root(umockdev_testbed_get_root_dir(bed->testbed_.get()));
  bed->root_ = root.get();
  // The first key gets device number 2, and its port name and default serial are one less: node
  // 001/002, port 1-1, serial 1.
  int devnum = 2;
  for (const KeyConfig& config : keys) {
    KeyConfig numbered = config;
    if (numbered.serial.empty()) numbered.serial = std::to_string(devnum - 1);
    // Returning null destroys the half-built testbed, whose destructor detaches the keys added so
    // far.
    if (!bed->add(numbered, devnum++, error)) return nullptr;
  }
  return bed;
}

bool Testbed::add(const KeyConfig& config, int devnum, std::string& error) {
  // Allocated on its own because its address goes to the signal handlers below; it must not move
  // when devices_ grows.
  auto dev = std::make_unique<Device>();
  dev->key = SimKey::create(config, error);
  if (!dev->key) return false;
  // A HID key starts out held by the kernel driver, so the host has to detach it first; a bulk key
  // is free to claim.
  dev->driver_bound = !config.bulk;
  char node[32], name[16], num[8], devnum_attr[8], product[24];
  snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
  snprintf(name, sizeof name, "1-%d", devnum - 1);
  snprintf(num, sizeof num, "%03d", devnum);
  snprintf(devnum_attr, sizeof devnum_attr, "%d\n", devnum);
  // Hexadecimal without leading zeros, so the HID key reads 1050/211/100, while the idProduct
  // attribute below keeps its four digits.
  snprintf(product, sizeof product, "%x/%x/100", kVendor, config.bulk ? kBulkProduct : kHidProduct);
  dev->node = node;
  const char* attributes[] = {"busnum",
                              "1\n",
                              "devnum",
                              devnum_attr,
                              "speed",
                              "480\n",
                              "bConfigurationValue",
                              "1\n",
                              "bNumConfigurations",
                              "1\n",
                              "idVendor",
                              "1050\n",
                              "idProduct",
                              config.bulk ? "0200\n" : "0211\n",
                              nullptr};
  const char* properties[] = {"DEVTYPE", "usb_device", "DEVNAME", node,    "BUSNUM", "001",
                              "DEVNUM",  num,          "PRODUCT", product, nullptr};
  GString syspath(umockdev_testbed_add_devicev(testbed_.get(), "usb", name, nullptr,
                                               const_cast<gchar**>(attributes),
                                               const_cast<gchar**>(properties)));
  if (!syspath) {
    error = "cannot add the USB device";
    return false;
  }
  Bytes desc = descriptors(config.bulk);
  umockdev_testbed_set_attribute_binary(testbed_.get(), syspath.get(), "descriptors", desc.data(),
                                        static_cast<gint>(desc.size()));

  dev->handler.reset(umockdev_ioctl_base_new());
  g_signal_connect(dev->handler.get(), "handle-ioctl", G_CALLBACK(Device::on_ioctl), dev.get());
  g_signal_connect(dev->handler.get(), "client-vanished", G_CALLBACK(Device::on_vanished),
                   dev.get());
  GError* raw = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_.get(), node, dev->handler.get(), &raw)) {
    GErrorPtr e(raw);
    error = std::string("cannot attach the usbdevfs handler: ") + (e ? e->message : "");
    return false;
  }
  // libusb learns of finished transfers by polling the node for writing: a
  // FIFO that is kept full until a transfer is done makes that poll block.
  const std::string path = root_ + node;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // mkfifo() fails if the path exists, so anything already there is removed first.
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0666) != 0) {
    error = "cannot make " + path + ": " + strerror(errno);
    return false;
  }
  // Opening for both reading and writing does not wait for a peer and keeps a reader on the FIFO,
  // so writes cannot fail for want of one. Non-blocking mode is what ends the loops in drain() and
  // fill().
  dev->fifo = UniqueFd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!dev->fifo.valid()) {
    error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  // A small pipe is filled by few writes.
  fcntl(dev->fifo.get(), F_SETPIPE_SZ, 4096);
  // Starts full because nothing is finished yet; an empty FIFO would tell the host that a transfer
  // is ready.
  fill(dev->fifo.get());
  devices_.push_back(std::move(dev));
  return true;
}

Testbed::~Testbed() {
  for (auto& dev : devices_) {
    // Handlers are detached before the devices go, since their callbacks hold plain pointers to
    // them; the mock bus itself goes last.
    umockdev_testbed_detach_ioctl(testbed_.get(), dev->node.c_str(), nullptr);
  }
  devices_.clear();
  testbed_.reset();
}

std::vector<std::string> Testbed::log(size_t key) const {
  // at() throws for an unknown key before any lock is taken, so the plain index below is in range.
  // The log is copied while the lock is held.
  std::lock_guard<std::mutex> lock(devices_.at(key)->mutex);
  return devices_[key]->key->log();
}

void Testbed::clear_log(size_t key) {
  std::lock_guard<std::mutex> lock(devices_.at(key)->mutex);
  devices_[key]->key->clear_log();
}

std::array<uint8_t, 16> Testbed::issue_token(size_t key) {
  // Lets a test obtain a token that sign() accepts without going through the PIN exchange.
  std::lock_guard<std::mutex> lock(devices_.at(key)->mutex);
  return devices_[key]->key->issue_token();
}

std::array<uint8_t, 32> Testbed::token_id(size_t key) const {
  std::lock_guard<std::mutex> lock(devices_.at(key)->mutex);
  return devices_[key]->key->token_id();
}

Bytes Testbed::register_answer(size_t key) const {
  std::lock_guard<std::mutex> lock(devices_.at(key)->mutex);
  return devices_[key]->key->register_answer();
}

Bytes Testbed::modulus(size_t key) const {
  // Reads the key in use at this moment, so after a successful import the result is the imported
  // modulus.
  std::lock_guard<std::mutex> lock(devices_.at(key)->mutex);
  return devices_[key]->key->modulus();
}

bool Testbed::driver_bound(size_t key) const {
  std::lock_guard<std::mutex> lock(devices_.at(key)->mutex);
  return devices_[key]->driver_bound;
}

std::string preload_environment(const char* current) {
  std::string value = "libumockdev-preload.so.0";
  // Puts the mock library first and keeps existing entries after a colon. Null and empty are
  // treated alike, so no stray colon is left at the end.
  if (current && *current) value += std::string(":") + current;
  return value;
}

std::string asan_environment(const char* current) {
  std::string value = current ? current : "";
  // A setting already present wins, whatever its value. Otherwise the option is appended, so
  // detect_leaks=0 becomes detect_leaks=0:verify_asan_link_order=0. AddressSanitizer wants its
  // runtime loaded first, and a preloaded library would make that check stop the program.
  if (value.find("verify_asan_link_order") == std::string::npos) {
    value += std::string(value.empty() ? "" : ":") + "verify_asan_link_order=0";
  }
  return value;
}

}  // namespace ravletsim
