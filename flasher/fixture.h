#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "flasher/frames.h"
#include "flasher/link_counts.h"
#include "flasher/port.h"
#include "flasher/settings.h"

// Fixture slots (--station --fixture): each device is a tty that stays, the
// serial adapter being part of the fixture. The station opens each one once
// and holds it, raw, until the end, when its settings are put back. While a
// slot has no board it shows what the line says, prefixed with the slot;
// each time the boot loader's first prompt comes in whole, that is a new
// board, flashed by a child that goes on from the prompt on the same tty.
// A tty that goes away (hang-up, read error) ends its slot with a message;
// the others go on.

// What a child runs for a board whose first prompt has just been read.
using BoardRun =
    std::function<int(Tty& tty, const std::vector<FlashFrame>& frames, LinkCounts* counts)>;

// Ends as run_station does (signals, --count, 1 when the report cannot be
// opened), and also when no slot is left; a slot lost counts as a failure.
int run_fixture(const Settings& opts, const std::vector<FlashFrame>& frames, size_t image_bytes,
                const BoardRun& run);
