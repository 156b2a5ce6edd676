/*
 * Reads a descriptor into one buffer and reports a status with counts and errno. The string form
 * sends sources without a usable size to read_to_end, which grows its buffer in chunks; otherwise
 * stat_size sets the size, a buffer is made, and fill reads and picks the status. Bytes gather in
 * a local buffer that is moved to the caller's at the end.
 */
#include "imagelib/sys/whole_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "imagelib/sys/fd.h"

namespace {

bool stat_size(int fd, WholeFile& r) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // The status is left alone: a fresh WholeFile already says kCannotStat.
    r.error = errno;
    return false;
  }
  r.size = static_cast<size_t>(st.st_size);
  return true;
}

void fill(int fd, uint8_t* buf, WholeFile& r) {
  if (!read_up_to(fd, buf, r.size, r.got)) {
    r.error = errno;
    r.status = WholeRead::kCannotRead;
  } else {
    r.status = r.got == r.size ? WholeRead::kRead : WholeRead::kShort;
  }
}

}  // namespace

// A pipe, a terminal or a /proc file has no size to go by: read to its end.
WholeFile read_to_end(int fd, std::string& out) {
  constexpr size_t kChunk = 64 * 1024;
  WholeFile r;
  std::string bytes;
  for (;;) {
    const size_t at = bytes.size();
    try {
      bytes.resize(at + kChunk);
    } catch (const std::bad_alloc&) {
      r.status = WholeRead::kNoMemory;
      out.clear();
      return r;
    }
    size_t got = 0;
    const bool read = read_up_to(fd, reinterpret_cast<uint8_t*>(bytes.data()) + at, kChunk, got);
    // Cuts the unfilled tail, also after a failed read, so that the bytes before the failure are
    // kept.
    bytes.resize(at + got);
    if (!read) {
      r.error = errno;
      r.status = WholeRead::kCannotRead;
      break;
    }
    // A short chunk marks the end: 65546 bytes take two rounds, while exactly 65536 need a second
    // round that reads nothing.
    if (got < kChunk) {
      r.status = WholeRead::kRead;
      break;
    }
  }
  r.size = r.got = bytes.size();
  out = std::move(bytes);
  return r;
}

WholeFile read_whole(int fd, std::string& out) {
  WholeFile r;
  struct stat st {};
  // When this fstat fails, control falls through to stat_size, whose own call records the errno.
  if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode) ||
                              (S_ISREG(st.st_mode) && st.st_size == 0))) {
    return read_to_end(fd, out);
  }
  if (!stat_size(fd, r)) return r;
  std::string bytes;
  try {
    bytes.resize(r.size);
  } catch (const std::bad_alloc&) {
    r.status = WholeRead::kNoMemory;
    out.clear();
    return r;
  }
  fill(fd, reinterpret_cast<uint8_t*>(bytes.data()), r);
  bytes.resize(r.got);
  out = std::move(bytes);
  return r;
}

WholeFile read_whole(int fd, PrefaultedBytes& out) {
  WholeFile r;
  if (!stat_size(fd, r)) return r;
  PrefaultedBytes bytes(r.size);
  // A file of size 0 also has null data, which is no failure.
  if (r.size > 0 && bytes.data() == nullptr) {
    r.status = WholeRead::kNoMemory;
    out = PrefaultedBytes();
    return r;
  }
  fill(fd, bytes.data(), r);
  out = std::move(bytes);
  return r;
}
