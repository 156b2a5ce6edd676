#pragma once

// The command line of the simulated boot loader.

#include <optional>
#include <set>
#include <string>

struct Options {
  std::string pty_path_file;  // where to publish the slave's path
  std::string flash_file;     // the 512 KiB flash image, saved at the end
  std::string received_file;  // one line per transmission and rescue request
  std::string banner = "bootsim boot loader\r\n";
  std::string preamble;  // stray bytes just before the first prompt
  std::string after;     // device output after the last frame
  std::string farewell;  // device output just before hanging up
  bool halfduplex = false;
  bool wrong_answer = false;
  bool echo_r = false;
  bool repeat_echo = false;
  bool wait_early = false;
  bool watch = true;                          // see the host's open through inotify
  std::set<unsigned long> bad_acks;           // transmissions whose ack is damaged
  std::optional<unsigned long> hangup_after;  // transmissions answered before hanging up
  std::optional<unsigned long> stall_after;   // transmissions answered before output stops
  unsigned baud = 0;                          // 0: as fast as the pty moves bytes
  double timeout_s = 30;
  unsigned oops_delay_ms = 100;
};

// Fills `options` from the command line. Returns an exit status when the run
// ends here (--help: 0, a bad command line: 2, with the usage on stderr).
std::optional<int> parse_options(int argc, char* argv[], Options& options);

// Turns C escapes (\n \r \t \\ \xHH) into the bytes they stand for. Nothing
// when an escape is malformed.
std::optional<std::string> unescape(const std::string& text);
