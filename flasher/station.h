#pragma once

#include <cstddef>
#include <vector>

#include "flasher/fleet.h"
#include "flasher/frames.h"
#include "flasher/settings.h"

// Station mode: each device path is a slot where boards come and go. A board
// is flashed when its path appears, and the slot then waits for the path to
// go away before it takes the next board; a path that comes to lead to
// another node is another board. Appearing and going are seen through
// inotify on the paths' directories; while it waits the process sleeps in
// poll.
//
// The slots are the devices of `opts`, its report a JSON Lines file. Ends
// on SIGINT, SIGTERM or SIGHUP, once opts.count boards (when set) have been
// flashed, or when a slot cannot be watched: 0 when every board was
// flashed, kSomeFailed otherwise, 1 when the report cannot be opened or has
// no room (before any board is touched).
int run_station(const Settings& opts, const std::vector<FlashFrame>& frames, size_t image_bytes,
                const DeviceRun& run);
