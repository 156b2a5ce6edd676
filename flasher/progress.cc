/*
 * Turns frame counts and elapsed time into text, and keeps one terminal line up to date with it.
 * The text functions hold no state; the class hands them its frame total and the time since its
 * construction. Drawing marks the line as shown, and clearing acts on that mark alone. With a null
 * stream the mark is never set, so nothing is written.
 */
#include "flasher/progress.h"

#include <cmath>

namespace {

constexpr double kFrameKiB = 1.0;  // every frame carries 1024 bytes

std::string format_duration(double seconds) {
  // Rounds up, so 59.2 s reads 1:00 and 0:00 appears only when nothing is left; 3725 s reads
  // 1:02:05.
  const long total = static_cast<long>(std::ceil(seconds));
  const long h = total / 3600, m = total / 60 % 60, s = total % 60;
  char text[32];
  if (h > 0) {
    snprintf(text, sizeof text, "%ld:%02ld:%02ld", h, m, s);
  } else {
    snprintf(text, sizeof text, "%ld:%02ld", m, s);
  }
  return text;
}

}  // namespace

std::string counted(size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string progress_line(size_t frames_done, size_t frames_total, double elapsed_seconds) {
  // Before the first frame there is no rate, and the time left would be divided by zero.
  const bool measured = frames_done > 0 && elapsed_seconds > 0;
  const double rate = measured ? frames_done * kFrameKiB / elapsed_seconds : 0.0;
  // The counts are unsigned: a plain subtraction would wrap if more frames were done than planned.
  const size_t left = frames_total > frames_done ? frames_total - frames_done : 0;
  // For example 10 of 40 frames in 2 s is 5 KiB/s, and the other 30 KiB take 6 s: 0:06.
  const std::string eta = measured ? format_duration(left * kFrameKiB / rate) : "--:--";
  char text[160];
  snprintf(text, sizeof text, "flashing %zu/%zu frames, %.0f/%.0f KiB, %.1f KiB/s, %s left",
           frames_done, frames_total, frames_done * kFrameKiB, frames_total * kFrameKiB, rate,
           eta.c_str());
  return text;
}

std::string closing_line(const char* word, size_t frames_done, size_t frames_total,
                         double elapsed_seconds) {
  char text[160];
  snprintf(text, sizeof text, "%s %zu/%zu frames, %.0f KiB in %.1f s", word, frames_done,
           frames_total, frames_done * kFrameKiB, elapsed_seconds);
  return text;
}

Progress::Progress(FILE* out, size_t frames_total)
    : out_(out), total_(frames_total), start_(Clock::now()), last_draw_(start_) {
  if (out_ == nullptr) return;
  // The line goes below the conversation text, which ends without a newline.
  fputc('\n', out_);
  draw(0, start_);
}

void Progress::update(size_t frames_done) {
  if (out_ == nullptr) return;
  const Clock::time_point now = Clock::now();
  // The last frame ignores the interval, so the line does not stop short of the total.
  if (frames_done < total_ && now - last_draw_ < kRedrawInterval) return;
  draw(frames_done, now);
}

double Progress::seconds_since_start(Clock::time_point now) const {
  return std::chrono::duration<double>(now - start_).count();
}

void Progress::draw(size_t frames_done, Clock::time_point now) {
  // Carriage return, the line, and erase what a longer one left.
  fprintf(out_, "\r%s\033[K", progress_line(frames_done, total_, seconds_since_start(now)).c_str());
  fflush(out_);
  last_draw_ = now;
  shown_ = true;
}

void Progress::clear() {
  if (!shown_) return;
  fputs("\r\033[K", out_);
  fflush(out_);
  shown_ = false;
}

void Progress::finish(const char* word, size_t frames_done) {
  if (out_ == nullptr) return;
  const std::string line =
      closing_line(word, frames_done, total_, seconds_since_start(Clock::now()));
  fprintf(out_, "\r%s\033[K\n", line.c_str());
  fflush(out_);
  shown_ = false;  // kept: nothing to erase any more
}
