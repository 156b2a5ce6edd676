#include "flasher/device_run.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "flasher/serial.h"
#include "imagelib/sys/explain.h"
#include "imagelib/sys/verbose.h"

namespace {

int link_lost(const Tty& tty, LinkCounts* counts) {
  fflush(stdout);
  fprintf(stderr, "%s\n", tty.error().c_str());
  if (counts != nullptr && tty.stalled()) counts->stalled = 1;
  return kLinkLost;
}

// On a terminal, why the device did not open and, for a serial line the user
// may not open, how to get in: the group that owns it (dialout on Debian).
void explain_open_failure(const std::string& device, int err) {
  explain_failure(err);
  struct stat st {};
  if (err != EACCES || !stderr_is_terminal() || stat(device.c_str(), &st) != 0 ||
      !S_ISCHR(st.st_mode)) {
    return;
  }
  const group* owner = st.st_gid != 0 ? getgrgid(st.st_gid) : nullptr;
  const char* name = owner != nullptr ? owner->gr_name : "dialout";
  fprintf(stderr,
          "  %s belongs to group %s; to join it: sudo usermod -aG %s $USER, then log in again\n",
          device.c_str(), name, name);
}

// The conversation from the rescue request on, once the first prompt has
// been read (`prompt_seen`) or not.
int converse(Tty& tty, bool prompt_seen, const DeviceOptions& options,
             const std::vector<FlashFrame>& frames, LinkCounts* counts) {
  const bool rescued =
      prompt_seen ? rescue_after_first_prompt(tty, options.line) : enter_rescue(tty, options.line);
  if (!rescued) return link_lost(tty, counts);

  const int status = send_all(tty, frames, options.line, counts);
  if (status == kLinkLost) return link_lost(tty, counts);
  if (options.listen) {
    tty.clear_deadline();  // flashed: the time-out is over
    listen_loop(tty);
    return link_lost(tty, counts);
  }
  return status;
}

}  // namespace

DeviceOptions device_options(const Settings& s) {
  DeviceOptions o;
  o.line.halfduplex = s.halfduplex;
  o.line.burst = s.burst;
  o.line.early = s.early;
  o.line.retry = s.retry;
  o.line.corrupt = s.corrupt;
  o.line.verbose = verbose;
  o.line.extraverbose = s.extraverbose;
  o.line.reset = s.reset;
  o.listen = s.listen;
  o.timeout = s.timeout;
  return o;
}

int flash_device(const std::string& device, const DeviceOptions& options,
                 const std::vector<FlashFrame>& frames, LinkCounts* counts) {
  std::optional<Tty> tty = open_tty(device);
  if (!tty) {
    const int err = errno;
    fprintf(stderr, "cannot open device '%s'\n", device.c_str());
    explain_open_failure(device, err);
    abort();
  }
  if (options.timeout > 0) {
    tty->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout),
                      options.timeout);
  }
  return converse(*tty, false, options, frames, counts);  // the tty closes with its owner
}

int flash_board(Tty& tty, const DeviceOptions& options, const std::vector<FlashFrame>& frames,
                LinkCounts* counts) {
  return converse(tty, true, options, frames, counts);
}
