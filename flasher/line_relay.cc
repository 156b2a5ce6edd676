/*
 * Collects bytes until a newline, the size limit or the final call passes them on, so input may
 * arrive in chunks split anywhere.
 */
#include "flasher/line_relay.h"

void LineRelay::emit(std::string& out) {
  just_cut_ = partial_.size() >= kMaxLine;
  last_ = partial_;
  if (!last_.empty() && last_.back() == '\r') last_.pop_back();
  out += prefix_;
  out += partial_;
  out += '\n';
  partial_.clear();
}

void LineRelay::feed(const char* data, size_t n, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') {
      // A line that filled a piece was passed on with its newline already.
      if (just_cut_ && partial_.empty()) {
        // Swallows one newline only: a second in a row is a real empty line.
        just_cut_ = false;
        continue;
      }
      emit(out);
      continue;
    }
    partial_ += data[i];
    if (partial_.size() >= kMaxLine) emit(out);
  }
}

void LineRelay::finish(std::string& out) {
  if (!partial_.empty()) emit(out);
}
