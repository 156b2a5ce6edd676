#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "flasher/frames.h"
#include "flasher/report.h"
#include "flasher/settings.h"
#include "flasher/workers.h"
#include "imagelib/image/image.h"

// Several devices in one run: each flashed by a child process of its own
// (Workers) on the frames built once by the parent; the run sums them up in
// a summary and a report.

// Exit status of a run with several devices when any of them failed or was
// interrupted.
constexpr int kSomeFailed = 3;

// Every device given, in order.
std::vector<std::string> device_paths(const Settings& s);

// True when the run goes through the fleet: several devices, a report or
// station mode. A single device without them runs as it always has.
bool fleet_run(const Settings& s);

// The usage error in what the command line asks of the devices (the same
// device twice, also through two names; --listen with several; --count or
// --fixture without --station; --burst on a half-duplex line), as one line
// without its newline; empty when there is none. Looks at the paths with stat only.
std::string device_usage_error(const Settings& s);

// How many image bytes the frames carry: each frame's data up to the end of
// the image.
size_t carried_bytes(const std::vector<FlashFrame>& frames, const Image& image);

// Flashes every device of `opts`, prints the summary, writes the report.
// 0 when every device was flashed, kSomeFailed otherwise; 1 when the report
// cannot be written, found before any device is touched.
int run_fleet(const Settings& opts, const std::vector<FlashFrame>& frames, size_t image_bytes,
              const DeviceRun& run);

// "RESULT ACKED/TOTAL frames, N resends, S.S s", and for a failure ": " and
// its last diagnostic line (without the device's name before it, when the
// child put it there).
std::string outcome_text(const DeviceRecord& d);

// The summary line of a device, without the newline: "DEVICE: " and its
// outcome.
std::string summary_line(const DeviceRecord& d);

// The facts of the run's report: the input's path, size and hash, the
// frames. False (with `error`) when the input cannot be read again.
bool run_facts(const std::string& input, const std::vector<FlashFrame>& frames, size_t image_bytes,
               RunFacts& facts, std::string& error);
