#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flasher/port.h"

// The flasher's process-wide settings: written only by parse_options, read by
// the stages. `verbose` is the library's own flag (imagelib/sys/verbose.h).
struct Settings {
  std::string input;   // image file: Intel HEX or ELF, or a raw binary with `address`
  std::string device;  // tty path
  bool extraverbose = false;
  bool corrupt = false;
  bool halfduplex = false;
  bool retry = false;
  bool listen = false;
  bool early = false;
  bool burst = false;  // each frame in as few write() calls as the line takes
  // Several devices, reports, station mode and the adapter list.
  std::vector<std::string> more_devices;  // the second and later --device
  std::string report;                     // --report
  bool list = false;                      // --list
  bool station = false;                   // --station
  bool fixture = false;                   // --fixture: station slots are ttys that stay
  int count = 0;                          // --count, boards; 0 is no limit
  std::optional<uint32_t> address;        // --address: input is a raw binary placed there
  // The line's records.
  std::string records;       // --records URL: sqlite:PATH or postgresql://...
  std::string station_name;  // --station-name; empty: the host name
  std::string spool;         // --spool DIR; empty: under $XDG_STATE_HOME
  int timeout = 0;                        // --timeout, seconds for each device; 0 is none
  ModemLine reset = ModemLine::kNone;     // --reset: the line pulsed before the prompt

  bool operator==(const Settings&) const = default;
};

extern Settings settings;

// Parses the command line into `out` (and the global `verbose`), one option at
// a time in the order given. Returns the exit status when the run ends here
// (usage, version, missing --input or --device, a bad --count), nothing when
// it goes on. --list needs neither path.
std::optional<int> parse_options(int argc, char* argv[], Settings& out);

// The build version that --version shows.
const char* flasher_version();
