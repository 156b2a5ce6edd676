// bootsim: a simulated microcontroller boot loader on a pseudo-terminal, for
// trying the flasher and testing it end to end without hardware. It prints
// "pty: PATH" and then plays the device on PATH until the host hangs up.

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "device.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/stdfds.h"
#include "line.h"
#include "options.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Writes `size` bytes to `path` through a temporary file and a rename, so a
// reader never sees it half written.
bool write_atomically(const std::string& path, const void* data, size_t size) {
  const std::string tmp = path + ".tmp";
  {
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || !write_all(fd.get(), data, size)) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

int complain(const std::string& what) {
  fprintf(stderr, "bootsim: %s: %s\n", what.c_str(), strerror(errno));
  return kFailure;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before anything is opened: the pty master must never become stdout.
  if (!ensure_std_fds()) return complain("/dev/null");
  Options options;
  if (const auto status = parse_options(argc, argv, options)) return *status;
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout_s));

  File log;
  if (!options.received_file.empty()) {
    log.reset(fopen(options.received_file.c_str(), "w"));
    if (!log) return complain(options.received_file);
  }

  std::string error;
  std::optional<Pty> pty = Pty::create(error, options.watch);
  if (!pty) {
    fprintf(stderr, "bootsim: %s\n", error.c_str());
    return kFailure;
  }
  printf("pty: %s\n", pty->slave_path().c_str());
  fflush(stdout);
  const std::string& path = pty->slave_path();
  if (!options.pty_path_file.empty() &&
      !write_atomically(options.pty_path_file, path.data(), path.size())) {
    return complain(options.pty_path_file);
  }

  Line line(pty->master(), options.baud, deadline);
  auto device = std::make_unique<Device>(options, *pty, line, log.get());
  const int status = device->run();
  if (status == kTimedOut) {
    fprintf(stderr, "bootsim: timed out after %g s\n", options.timeout_s);
  } else if (status == kFailure) {
    complain("line");  // while errno still tells why
  }
  pty->hang_up();
  if (!options.flash_file.empty() &&
      !write_atomically(options.flash_file, device->flash().data(), device->flash().size())) {
    return complain(options.flash_file);
  }
  return status;
}
