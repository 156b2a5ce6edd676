#pragma once

// Process-wide diagnostics switch: false at start, set only by the flasher's
// --verbose/--extraverbose. Library operations print extra lines on stderr
// only while it is set.
extern bool verbose;
