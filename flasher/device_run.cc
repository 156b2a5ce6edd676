#include "flasher/device_run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "flasher/serial.h"
#include "flasher/settings.h"

namespace {

int link_lost(const Tty& tty, LinkCounts* counts) {
  fflush(stdout);
  fprintf(stderr, "%s\n", tty.error().c_str());
  if (counts != nullptr && tty.stalled()) counts->stalled = 1;
  return kLinkLost;
}

}  // namespace

int flash_device(const std::vector<FlashFrame>& frames, LinkCounts* counts) {
  std::optional<Tty> tty = open_tty();
  if (!tty) {
    fprintf(stderr, "cannot open device '%s'\n", settings.device.c_str());
    abort();
  }
  if (!enter_rescue(*tty)) return link_lost(*tty, counts);

  const int status = send_all(*tty, frames, counts);
  if (status == kLinkLost) return link_lost(*tty, counts);
  if (settings.listen) {
    listen_loop(*tty);
    return link_lost(*tty, counts);
  }
  return status;  // the tty closes with its owner
}
