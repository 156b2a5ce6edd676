#pragma once

#include <string>
#include <vector>

// The USB serial adapters that are plugged in, as udev knows them.
struct Adapter {
  std::string node;          // /dev/ttyUSB0
  std::string by_id;         // its /dev/serial/by-id/ link, or empty
  std::string vendor_id;     // "0403", lower-case hex
  std::string product_id;    // "6001"
  std::string manufacturer;  // the USB device's own strings, maybe empty
  std::string product;
  std::string serial;
};

// Every tty that sits on a USB device, ordered by device node (numbers
// within a name compared as numbers: ttyUSB2 before ttyUSB10). Empty when
// udev cannot be asked.
std::vector<Adapter> find_adapters();

// One line for scripts, without the newline: node, by-id link, vendor:product,
// manufacturer, product, serial, tab-separated. Tabs, newlines and other
// control bytes inside a field become '?', so that the line always has six
// fields.
std::string adapter_line(const Adapter& adapter);

// Prints one line per adapter on stdout; the exit status of --list (0).
int list_adapters();

// The USB identity of the adapter behind the tty at `path` (followed through
// links), "vendor:product:serial" as --list shows its fields; empty when the
// path is no tty on a USB device, or udev cannot be asked.
std::string usb_adapter_of(const std::string& path);
