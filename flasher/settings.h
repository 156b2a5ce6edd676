#pragma once

#include <optional>
#include <string>

// The flasher's process-wide settings: written only by parse_options, read by
// the stages. `verbose` is the library's own flag (common/verbose.h).
struct Settings {
  std::string input;   // Intel HEX file
  std::string device;  // tty path
  bool extraverbose = false;
  bool corrupt = false;
  bool halfduplex = false;
  bool retry = false;
  bool listen = false;
  bool early = false;

  bool operator==(const Settings&) const = default;
};

extern Settings settings;

// Parses the command line into `out` (and the global `verbose`), one option at
// a time in the order given. Returns the exit status when the run ends here
// (usage, version, missing --input or --device), nothing when it goes on.
std::optional<int> parse_options(int argc, char* argv[], Settings& out);
