/*
 * Lists the ttys that sit on USB devices by asking libudev, and formats them as tab-separated
 * lines or as a vendor:product:serial string. The first udev_table() call loads the library, and
 * each later call into udev goes through its table of function pointers. find_adapters() and
 * usb_adapter_of() test that table before they touch udev_lib(), which dereferences it unchecked.
 * The strings are copied into Adapter values, so nothing of udev outlives a call. When udev fails,
 * the result is empty and no error is reported.
 */
#include "flasher/adapters.h"

#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "imagelib/sys/explain.h"
#include "imagelib/sys/late_library.h"

namespace {

// libudev is loaded by the commands that list adapters, not at every start.
// clang-format off
#define UDEV_FUNCTIONS(X)                                                               \
  X(udev_new) X(udev_unref) X(udev_enumerate_new) X(udev_enumerate_unref)                \
  X(udev_enumerate_add_match_subsystem) X(udev_enumerate_scan_devices)                   \
  X(udev_enumerate_get_list_entry) X(udev_list_entry_get_next) X(udev_list_entry_get_name) \
  X(udev_device_new_from_syspath) X(udev_device_unref) X(udev_device_get_devnode)        \
  X(udev_device_get_parent_with_subsystem_devtype) X(udev_device_get_property_value)     \
  X(udev_device_get_sysattr_value) X(udev_device_new_from_devnum)
// clang-format on

struct Udev {
// Each pointer takes its type from the libudev.h declaration of the same name, reached through ::
// because the member hides it. decltype does not evaluate its operand, so this alone needs no
// linking against libudev.
#define UDEV_POINTER(name) decltype(&::name) name = nullptr;
  UDEV_FUNCTIONS(UDEV_POINTER)
#undef UDEV_POINTER
};

// The functions, or nullptr when libudev or one of them is missing: then
// udev cannot be asked, as when it has no answer.
const Udev* udev_table() {
  // A local static: the lookup runs once, at the first call, and a failure is remembered too, so
  // later calls return nullptr without trying again.
  static const std::optional<Udev> table = []() -> std::optional<Udev> {
    // Static as well, so that the library object outlives this lambda: the pointers in the table
    // come from it.
    static LateLibrary lib("libudev.so.1");
    Udev u;
#define UDEV_FIND(name) lib.find(u.name, #name);
    UDEV_FUNCTIONS(UDEV_FIND)
#undef UDEV_FIND
    if (!lib.error().empty()) return std::nullopt;
    return u;
  }();
  return table ? &*table : nullptr;
}

// Only reached once udev_table() gave the table.
const Udev& udev_lib() { return *udev_table(); }

// One deleter with an overload for each handle type. unique_ptr calls it only for non-null
// pointers, so a failed udev_new() does not end in an unref.
struct UdevUnref {
  void operator()(udev* u) const { udev_lib().udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_lib().udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_lib().udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevUnref>;
using DevicePtr = std::unique_ptr<udev_device, UdevUnref>;

constexpr std::string_view kById = "/dev/serial/by-id/";

constexpr char kTryWithoutHardware[] =
    "to try --list without one, in the source tree: "
    "umockdev-run -d tests/fixtures/umockdev/ftdi.umockdev -- build/flasher --list";

std::string text_or_empty(const char* s) { return s != nullptr ? s : ""; }

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F
  // can be; hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// DEVLINKS is udev's space-separated list of the node's symlinks.
std::string by_id_link(const char* devlinks) {
  if (devlinks == nullptr) return "";
  std::string_view links(devlinks);
  while (!links.empty()) {
    // The last link has no space after it: find() gives npos, and min() turns that into the rest
    // of the list. For "/dev/serial/by-path/x /dev/serial/by-id/y" end is 21, the first link does
    // not match, 22 characters go, and the second link is returned.
    const size_t end = std::min(links.find(' '), links.size());
    const std::string_view link = links.substr(0, end);
    if (link.substr(0, kById.size()) == kById && link.size() > kById.size()) {
      return std::string(link);
    }
    // Behind the last link end + 1 is past the end, and remove_prefix() beyond the size is
    // undefined.
    links.remove_prefix(std::min(end + 1, links.size()));
  }
  return "";
}

// "ttyUSB2" < "ttyUSB10": runs of digits compare by value.
bool natural_less(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Same value with fewer leading zeros first; then by value.
      std::string_view na(a.data() + i, ei - i), nb(b.data() + j, ej - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, and runs of one length compare
      // as text. Nothing is converted, so a long run cannot overflow: "2" comes before "10"
      // because 1 < 2 digits.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      // Equal values may have runs of different lengths, as "7" and "007", so each index skips its
      // own run.
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // One name is used up: the one with less left comes first, "ttyUSB" before "ttyUSB0".
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;  // equal up to leading zeros: any fixed order
}

std::string field(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Compared as unsigned: bytes from 0x80 up, as in UTF-8 text, pass unchanged instead of
    // counting as negative and so below 0x20.
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

// The USB device's ids and strings.
void read_usb_identity(udev_device* usb, Adapter& a) {
  const Udev& u = udev_lib();
  // An attribute the device lacks comes back as nullptr and becomes an empty string. The pointers
  // belong to the udev device, so the text is copied while it is alive.
  a.vendor_id = lower(text_or_empty(u.udev_device_get_sysattr_value(usb, "idVendor")));
  a.product_id = lower(text_or_empty(u.udev_device_get_sysattr_value(usb, "idProduct")));
  a.manufacturer = text_or_empty(u.udev_device_get_sysattr_value(usb, "manufacturer"));
  a.product = text_or_empty(u.udev_device_get_sysattr_value(usb, "product"));
  a.serial = text_or_empty(u.udev_device_get_sysattr_value(usb, "serial"));
}

}  // namespace

std::vector<Adapter> find_adapters() {
  std::vector<Adapter> found;
  if (!udev_table()) return found;
  const UdevPtr u(udev_lib().udev_new());
  if (!u) return found;
  // Declared after the context, so released before it.
  const EnumeratePtr e(udev_lib().udev_enumerate_new(u.get()));
  if (!e || udev_lib().udev_enumerate_add_match_subsystem(e.get(), "tty") < 0 ||
      udev_lib().udev_enumerate_scan_devices(e.get()) < 0) {
    return found;
  }
  for (udev_list_entry* entry = udev_lib().udev_enumerate_get_list_entry(e.get()); entry != nullptr;
       entry = udev_lib().udev_list_entry_get_next(entry)) {
    const DevicePtr dev(udev_lib().udev_device_new_from_syspath(
        u.get(), udev_lib().udev_list_entry_get_name(entry)));
    // A device unplugged since the scan can no longer be opened; it is skipped and the rest are
    // still listed.
    if (!dev) continue;
    const char* node = udev_lib().udev_device_get_devnode(dev.get());
    // The parent belongs to dev and goes with it.
    udev_device* usb =
        udev_lib().udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
    // Drops ttys without a USB parent, such as virtual consoles.
    if (node == nullptr || usb == nullptr) continue;
    Adapter a;
    a.node = node;
    a.by_id = by_id_link(udev_lib().udev_device_get_property_value(dev.get(), "DEVLINKS"));
    read_usb_identity(usb, a);
    found.push_back(std::move(a));
  }
  std::sort(found.begin(), found.end(),
            [](const Adapter& x, const Adapter& y) { return natural_less(x.node, y.node); });
  return found;
}

std::string adapter_line(const Adapter& a) {
  // The two ids share one column, as in 0403:6001, so five tabs make six fields. The separators
  // are added outside field(), which would replace the tabs.
  return field(a.node) + '\t' + field(a.by_id) + '\t' + field(a.vendor_id) + ':' +
         field(a.product_id) + '\t' + field(a.manufacturer) + '\t' + field(a.product) + '\t' +
         field(a.serial);
}

std::string usb_adapter_of(const std::string& path) {
  struct stat st {};
  // stat() follows symlinks, so a by-id link leads to the same device as its node. udev_table() is
  // tested last: libudev is not loaded for a path that is no character device.
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !udev_table()) return "";
  const UdevPtr u(udev_lib().udev_new());
  if (!u) return "";
  // st_rdev is the number of the device the node stands for; st_dev would be that of the file
  // system holding the node.
  const DevicePtr dev(udev_lib().udev_device_new_from_devnum(u.get(), 'c', st.st_rdev));
  if (!dev) return "";
  udev_device* usb =
      udev_lib().udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
  if (usb == nullptr) return "";
  Adapter a;
  read_usb_identity(usb, a);
  // An adapter without a serial still gives a non-empty identity, such as "0403:6001:", which
  // others of its model share.
  return field(a.vendor_id) + ':' + field(a.product_id) + ':' + field(a.serial);
}

int list_adapters() {
  const std::vector<Adapter> adapters = find_adapters();
  for (const Adapter& a : adapters) printf("%s\n", adapter_line(a).c_str());
  fflush(stdout);
  // Scripts read an empty list; a person learns how to see one without hardware.
  if (adapters.empty() && stderr_is_terminal()) {
    fprintf(stderr, "no USB serial adapter found\n  %s\n", kTryWithoutHardware);
  }
  // Finding no adapter, or no udev to ask, is not a failure.
  return 0;
}
