#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

// "1 board", "2 boards": a count and its noun, singular for one.
std::string counted(size_t n, const std::string& noun);

// The text of the progress line: frames done of total, kilobytes, rate and
// estimated time left, e.g. "flashing 12/67 frames, 12/67 KiB, 10.9 KiB/s, 0:05 left".
std::string progress_line(size_t frames_done, size_t frames_total, double elapsed_seconds);

// The line that stays when the run is over: how it ended ("flashed", or the
// failure's result word such as "bad-ack"), frames and kilobytes acknowledged
// and the time taken, e.g. "flashed 67/67 frames, 67 KiB in 6.2 s".
std::string closing_line(const char* word, size_t frames_done, size_t frames_total,
                         double elapsed_seconds);

// A one-line progress display redrawn in place on a terminal. Redraws at most
// every kRedrawInterval (and always when the last frame is done) so that it
// costs nothing; clear() removes it before any other message is printed, and
// finish() replaces it by the closing line, which stays. Constructed with a
// null stream it does nothing.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  Progress(FILE* out, size_t frames_total);
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(size_t frames_done);
  void clear();
  void finish(const char* word, size_t frames_done);

 private:
  void draw(size_t frames_done, Clock::time_point now);
  double seconds_since_start(Clock::time_point now) const;

  FILE* out_;
  size_t total_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  bool shown_ = false;  // on screen now
};
