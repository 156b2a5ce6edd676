// The adapter list's line: six tab-separated fields, whatever the USB
// device's strings hold.

#include "flasher/adapters.h"

#include <gtest/gtest.h>

namespace {

TEST(AdapterLine, SixFieldsWhateverTheStrings) {
  struct Case {
    const char* name;
    Adapter adapter;
    std::string line;
  };
  const Case cases[] = {
      {"all fields",
       {"/dev/ttyUSB0", "/dev/serial/by-id/x", "0403", "6001", "FTDI", "FT232R", "A5"},
       "/dev/ttyUSB0\t/dev/serial/by-id/x\t0403:6001\tFTDI\tFT232R\tA5"},
      {"empty fields stay fields",
       {"/dev/ttyACM0", "", "2e8a", "000a", "", "", ""},
       "/dev/ttyACM0\t\t2e8a:000a\t\t\t"},
      // A device may put anything into its strings: tabs and line ends must
      // not make more fields or lines.
      {"control bytes",
       {"/dev/ttyUSB1", "", "1a86", "7523", "a\tb", "c\nd\r", "\x1b[2J\x7f"},
       "/dev/ttyUSB1\t\t1a86:7523\ta?b\tc?d?\t?[2J?"},
      {"other bytes pass",
       {"/dev/ttyUSB2", "", "10c4", "ea60", "Gr\xc3\xbc\xc3\x9f", "", "\xff"},
       "/dev/ttyUSB2\t\t10c4:ea60\tGr\xc3\xbc\xc3\x9f\t\t\xff"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(adapter_line(k.adapter), k.line);
  }
}

}  // namespace
