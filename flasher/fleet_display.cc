#include "flasher/fleet_display.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "flasher/progress.h"

namespace {

// A row cut to the terminal's width (0: not known), on a whole character;
// the last column stays free, so it cannot wrap however the terminal counts.
std::string fit(std::string line, size_t width) {
  if (width > 0 && line.size() >= width) {
    size_t cut = width - 1;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

}  // namespace

TerminalSize terminal_size(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_col, size.ws_row};
}

namespace {

// One display row: back to the line's start, the row, the rest of the line
// cleared. Appended piece by piece: GCC 12 at -O3 takes "\r" + a temporary
// string for an overlapping copy (-Wrestrict).
void append_row(std::string& text, const std::string& row) {
  text += '\r';
  text += row;
  text += "\033[K\n";
}

}  // namespace

std::string FleetDisplay::draw(const std::vector<std::string>& rows, TerminalSize size,
                               Clock::time_point now) {
  last_draw_ = now;
  if (rows.empty()) return clear();  // nothing to show: what was shown goes
  const size_t room = size.rows > 1 ? size.rows - 1 : 0;
  size_t devices = rows.size();
  if (room > 0 && devices > room) devices = room - 1;
  std::string text;
  if (shown_) text += "\033[" + std::to_string(lines_) + "A";
  lines_ = 0;
  for (size_t i = 0; i < devices; ++i) {
    append_row(text, fit(rows[i], size.columns));
    ++lines_;
  }
  if (devices < rows.size()) {
    std::string more(1, '(');
    more += counted(rows.size() - devices, "more device");
    more += ')';
    append_row(text, fit(more, size.columns));
    ++lines_;
  }
  shown_ = true;
  return text;
}

std::string FleetDisplay::clear() {
  if (!shown_) return "";
  shown_ = false;
  return "\033[" + std::to_string(lines_) + "A\r\033[J";
}

bool FleetDisplay::due(Clock::time_point now) const {
  return now - last_draw_ >= Progress::kRedrawInterval;
}

int FleetDisplay::wait_ms(Clock::time_point now) const {
  const auto left = last_draw_ + Progress::kRedrawInterval - now;
  return static_cast<int>(
      std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
}
