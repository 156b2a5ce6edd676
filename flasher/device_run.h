#pragma once

#include <string>
#include <vector>

#include "flasher/frames.h"
#include "flasher/link_counts.h"
#include "flasher/serial.h"
#include "flasher/settings.h"

// What one device's run takes from the command line.
struct DeviceOptions {
  LineOptions line;
  bool listen = false;  // show the device's output after flashing, until the tty is lost
  int timeout = 0;      // seconds from the open to the last ack; 0 waits as long as it takes
};

// The options the command line chose (`s` and the verbose flag).
DeviceOptions device_options(const Settings& s);

// One device's run on already built frames: open `device`, bring the boot
// loader into rescue mode, send every frame, and with --listen show the
// device's output. Returns the exit status (0, 1 after a bad ack, kLinkLost
// when the tty went away or the time-out passed); aborts where the flasher always has. `counts`,
// when given, follows the run as it goes.
int flash_device(const std::string& device, const DeviceOptions& options,
                 const std::vector<FlashFrame>& frames, LinkCounts* counts);

// The same run on a tty that is already open and whose boot loader has just
// shown its first prompt (a board laid into a fixture).
int flash_board(Tty& tty, const DeviceOptions& options, const std::vector<FlashFrame>& frames,
                LinkCounts* counts);
