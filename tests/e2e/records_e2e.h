#pragma once

// Helpers of the end-to-end tests of the line's records: the flasher's
// command line on the three-frame fixture, boards that come one after the
// other at a station's slot, and the lines the records print.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/e2e/held_line.h"

namespace e2e::records {

const std::string kThree = fixture("three_frames.hex");

// `s` as one word for the shell.
inline std::string quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::vector<std::string> devices_argv(const std::vector<std::string>& devices,
                                             const std::vector<std::string>& options) {
  std::vector<std::string> argv = {FLASHER_BIN, "--input=" + kThree};
  for (const std::string& d : devices) argv.push_back("--device=" + d);
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

inline std::vector<std::string> station_argv(const std::vector<std::string>& slots,
                                             const std::vector<std::string>& options) {
  std::vector<std::string> argv = devices_argv(slots, options);
  argv.push_back("--station");
  return argv;
}

// The names of what a spool directory holds.
inline std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  return names;
}

// Boards flashed one after the other at a station's slot: each a pty of the
// test's own that the slot's link leads to.
class Slot {
 public:
  explicit Slot(std::string path) : path_(std::move(path)) {}
  // Puts the next board there and waits for the station's line about it.
  bool flash(Child& station, size_t board) {
    auto line = std::make_unique<HeldLine>(HeldLine::Mode::kFlash);
    std::filesystem::create_symlink(line->path(), path_);
    const bool seen = station.wait_for_error(path_ + ": board " + std::to_string(board) + ": ");
    std::filesystem::remove(path_);
    return seen;
  }

 private:
  std::string path_;
};

// The lines about the records: not the boards' lines, nor the tally. The
// spool's file (whose name has the run's id) is written SPOOLFILE.
inline std::vector<std::string> record_lines(const std::string& err, const std::string& spool) {
  std::vector<std::string> lines;
  for (std::string line : lines_of(err)) {
    const size_t tally = line.find(" boards: ") != std::string::npos ? line.find(" boards: ")
                                                                     : line.find(" board: ");
    const bool counts = tally != std::string::npos && line.find_first_not_of("0123456789") == tally;
    if (counts || line.find(": board ") != std::string::npos) continue;
    for (size_t at = line.find(spool + "/"); at != std::string::npos;
         at = line.find(spool + "/", at + 1)) {
      line.replace(at, line.find('\'', at) - at, "SPOOLFILE");
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace e2e::records
