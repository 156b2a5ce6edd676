#include "imagelib/sys/whole_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "imagelib/sys/fd.h"

namespace {

bool stat_size(int fd, WholeFile& r) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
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

WholeFile read_whole(int fd, std::string& out) {
  WholeFile r;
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
  if (r.size > 0 && bytes.data() == nullptr) {
    r.status = WholeRead::kNoMemory;
    out = PrefaultedBytes();
    return r;
  }
  fill(fd, bytes.data(), r);
  out = std::move(bytes);
  return r;
}
