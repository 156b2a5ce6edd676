// --list under umockdev: the built flasher enumerates the serial adapters of
// a testbed made from device descriptions (an FTDI, a CP210x, a CH340 and a
// CDC-ACM adapter, and a UART on the board's own bus that is not listed).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

using namespace e2e;

std::string description(const std::string& name) {
  return std::string(FIXTURES_DIR) + "/umockdev/" + name + ".umockdev";
}

// The flasher under umockdev-run with the given device descriptions; its
// stderr on `stderr_fd` when one is given.
Outcome list_under(const std::vector<std::string>& names,
                   const std::vector<std::string>& more_args = {}, int stderr_fd = -1) {
  // The preload library comes before a sanitizer's runtime, which then
  // refuses to start unless told that this is fine.
  const char* old = getenv("ASAN_OPTIONS");
  std::string asan = old != nullptr ? old : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
         1);
  std::vector<std::string> argv = {"/usr/bin/umockdev-run"};
  for (const std::string& n : names) {
    argv.push_back("-d");
    argv.push_back(description(n));
  }
  argv.insert(argv.end(), {"--", FLASHER_BIN, "--list"});
  argv.insert(argv.end(), more_args.begin(), more_args.end());
  Child child(argv, stderr_fd);
  const Outcome o = child.finish();
  if (old != nullptr) {
    setenv("ASAN_OPTIONS", old, 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  return o;
}

TEST(FlasherList, ListsTheUsbSerialAdapters) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    std::string out;
  };
  const std::string ftdi =
      "/dev/ttyUSB10\t/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\t0403:6001\t"
      "FTDI\tFT232R USB UART\tA50285BI\n";
  // The descriptors say 10C4:EA60; the list is lower case.
  const std::string cp210x =
      "/dev/ttyUSB2\t/dev/serial/by-id/"
      "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0\t10c4:ea60\t"
      "Silicon Labs\tCP2102 USB to UART Bridge Controller\t0001\n";
  // No by-id link, no manufacturer, no serial number: empty fields.
  const std::string ch340 = "/dev/ttyUSB0\t\t1a86:7523\t\tUSB Serial\t\n";
  const std::string acm =
      "/dev/ttyACM0\t/dev/serial/by-id/usb-Raspberry_Pi_Pico_E66038B713849D31-if00\t2e8a:000a\t"
      "Raspberry Pi\tPico\tE66038B713849D31\n";
  const Case cases[] = {
      // By node name, numbers by value: ttyUSB2 before ttyUSB10.
      {"all of them",
       {"ftdi", "cp210x", "ch340", "cdc_acm", "serial8250"},
       acm + ch340 + cp210x + ftdi},
      {"in another order",
       {"serial8250", "cdc_acm", "ch340", "ftdi", "cp210x"},
       acm + ch340 + cp210x + ftdi},
      {"only a board UART: nothing", {"serial8250"}, ""},
      {"one adapter", {"ch340"}, ch340},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome o = list_under(k.devices);
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.out, k.out);
    EXPECT_EQ(o.err, "");
  }
}

TEST(FlasherList, NeedsNoOtherOption) {
  // Whatever else is on the command line, --list lists and touches nothing.
  const Outcome o = list_under({"ch340"}, {"-d", "/nonexistent/tty", "-i", "/nonexistent/fw.hex"});
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(o.out, "/dev/ttyUSB0\t\t1a86:7523\t\tUSB Serial\t\n");
  EXPECT_EQ(o.err, "");
}

// With nothing found a person at a terminal is shown how to try --list with
// the tests' descriptions, and that way works as shown (from the source tree,
// with the flasher just built); a script still reads nothing.
TEST(FlasherList, NothingFoundOnATerminalShowsHowToTryIt) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  const Outcome o = list_under({"serial8250"}, {}, terminal.screen());
  terminal.release();
  EXPECT_TRUE(exited_with(o, 0));
  EXPECT_EQ(o.out, "");
  const std::string shown = terminal.shown();
  const std::string prefix =
      "no USB serial adapter found\n  to try --list without one, in the source tree: ";
  ASSERT_EQ(shown.rfind(prefix, 0), 0u) << shown;
  std::string command = shown.substr(prefix.size());
  ASSERT_TRUE(command.ends_with(" build/flasher --list\n")) << command;
  command.replace(command.size() - 22, 22, std::string(" ") + FLASHER_BIN + " --list");
  const test::Bytes out = test::run_capture(
      "cd '" + std::string(SOURCE_DIR) + "' && ASAN_OPTIONS=verify_asan_link_order=0 " + command);
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "/dev/ttyUSB10\t/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\t"
            "0403:6001\tFTDI\tFT232R USB UART\tA50285BI\n");
}

// libudev is loaded by --list alone: with a broken copy first on the library
// path the flasher still starts, and --list finds nothing, as when udev
// cannot be asked.
TEST(FlasherList, WithoutLibudevListsNothing) {
  const test::TempDir lib;
  test::write_file(lib.file("libudev.so.1"), std::string("not a library\n"));
  const test::EnvAs path("LD_LIBRARY_PATH", lib.path().c_str());
  const Outcome version = run({FLASHER_BIN, "--version"});
  EXPECT_EQ(version.err.rfind("version: ", 0), 0u) << version.err;
  const Outcome list = run({FLASHER_BIN, "--list"});
  EXPECT_TRUE(exited_with(list, 0)) << list.err;
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err, "");
}

}  // namespace
