#pragma once

#include <vector>

#include "flasher/frames.h"
#include "flasher/link_counts.h"

// One device's run on already built frames: open settings.device, bring the
// boot loader into rescue mode, send every frame, and with --listen show the
// device's output. Returns the exit status (0, 1 after a bad ack, kLinkLost
// when the tty went away); aborts where the flasher always has. `counts`,
// when given, follows the run as it goes.
int flash_device(const std::vector<FlashFrame>& frames, LinkCounts* counts);
