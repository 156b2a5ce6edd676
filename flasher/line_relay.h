#pragma once

#include <cstddef>
#include <string>
#include <utility>

// Cuts a child's output into whole lines, each given the prefix. A line
// longer than kMaxLine is cut there, so a device that never sends a newline
// cannot make the parent hold on to its output for ever; the pieces are the
// child's bytes, nothing added (a line of exactly kMaxLine bytes stays one).
class LineRelay {
 public:
  static constexpr size_t kMaxLine = 4096;

  explicit LineRelay(std::string prefix) : prefix_(std::move(prefix)) {}

  // Appends every line completed by `data` to `out`, prefixed, with its
  // newline.
  void feed(const char* data, size_t n, std::string& out);
  // Appends the unfinished last line, if any, with a newline.
  void finish(std::string& out);
  // The last line passed on, without prefix, newline or a carriage return
  // before it.
  const std::string& last_line() const { return last_; }

 private:
  void emit(std::string& out);

  std::string prefix_;
  std::string partial_;
  std::string last_;
  bool just_cut_ = false;  // the last piece passed on was cut at kMaxLine
};
