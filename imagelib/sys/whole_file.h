#pragma once

// A whole file in one buffer: its size from fstat, a buffer of that size, and
// read_up_to filling it from the descriptor's offset (the start, for a
// descriptor just opened). A file that grows while it is read gives what fit
// its size; a failed read is never taken for the end of the file. A pipe, a
// device, a socket or a file that says it is empty (as /proc files do) has no
// size to go by: the string form reads it to its end.

#include <cstddef>
#include <string>

#include "imagelib/sys/prefaulted.h"

enum class WholeRead {
  kRead,
  kCannotStat,  // fstat failed (error says why)
  kNoMemory,    // no buffer of the file's size
  kCannotRead,  // a read failed (error says why)
  kShort,       // the file ended before its size
};

struct WholeFile {
  WholeRead status = WholeRead::kCannotStat;
  size_t size = 0;  // the size fstat gave
  size_t got = 0;   // the bytes read
  int error = 0;    // errno of kCannotStat and kCannotRead
};

// Replaces out with the bytes read, as many as there were also when the read
// failed or fell short (none without memory); after kCannotStat out is left alone.
WholeFile read_whole(int fd, std::string& out);
// The same into prefaulted memory of the file's size.
WholeFile read_whole(int fd, PrefaultedBytes& out);
