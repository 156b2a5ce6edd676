// The flasher: loads an Intel HEX, ELF or raw binary image, cuts it into frames and sends them
// to the boot loader on a serial line.
//
// Exit status: 0 every frame acknowledged; 1 usage, version, nothing to flash
// or a bad ack; 2 the tty went away or stalled, or --timeout passed; with several devices, a
// report or a station, 3 when any device failed. Aborts when the image cannot
// be loaded, the tty cannot be opened or configured, rescue mode is refused,
// or a closed standard descriptor cannot be put on /dev/null.

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flasher/adapters.h"
#include "flasher/device_run.h"
#include "flasher/fixture.h"
#include "flasher/fleet.h"
#include "flasher/frames.h"
#include "flasher/settings.h"
#include "flasher/station.h"
#include "flasher/tty_restore.h"
#include "imagelib/image/image.h"
#include "imagelib/image/image_file.h"
#include "imagelib/sys/stdfds.h"
#include "imagelib/sys/verbose.h"

int main(int argc, char* argv[]) {
  // Before anything is opened: the tty must never become stdout or stderr.
  if (!ensure_std_fds()) {
    perror("/dev/null");
    abort();
  }
  if (const std::optional<int> status = parse_options(argc, argv, settings)) return *status;
  if (settings.list) return list_adapters();
  if (const std::string error = device_usage_error(settings); !error.empty()) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  restore_tty_on_signals();
  // Only SHA-256 is fetched here: skip reading the system's OpenSSL config and
  // filling the legacy name tables, a noticeable share of the start-up time.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                      nullptr);

  auto image = std::make_unique<Image>();
  // An ELF executable is told by its magic; anything else loads as Intel HEX,
  // unless --address says it is a raw binary.
  const ImageLoad load = load_image_file(*image, settings.input, true, settings.address);
  if (!load.loaded || !image->ok) {
    fprintf(stderr, "cannot load from '%s'\n", settings.input.c_str());
    abort();
  }

  const std::vector<FlashFrame> frames = build_frames(*image);
  if (const std::optional<uint32_t> unsent = first_unsent(*image, frames)) {
    fprintf(stderr, "WARN: data at 0x%08lx and above is not sent: frames start below 0x80000\n",
            static_cast<unsigned long>(Image::kFlashBase + *unsent));
  }
  if (frames.empty()) {
    fprintf(stderr, "WARN: no data to flash..\n");
    // Most likely a raw binary; scripts see the line above only.
    if (load.kind == ImageKind::kHex && load.scan.records == 0 && isatty(STDERR_FILENO)) {
      fprintf(stderr,
              "'%s' holds no Intel HEX record: for a raw binary, give --address=ADDR, the "
              "flash address of its first byte\n",
              settings.input.c_str());
    }
    return 1;
  }
  if (verbose) fprintf(stderr, "%lu frames\n", static_cast<unsigned long>(frames.size()));

  const DeviceOptions options = device_options(settings);
  if (fleet_run(settings)) {
    // The children share the frames; the image is not needed any more.
    const size_t image_bytes = carried_bytes(frames, *image);
    image.reset();
    // The parent keeps the time-out of its children: it ends them.
    DeviceOptions child = options;
    child.timeout = 0;
    const DeviceRun run = [child](const std::string& device, const std::vector<FlashFrame>& shared,
                                  LinkCounts* counts) {
      return flash_device(device, child, shared, counts);
    };
    if (settings.station && settings.fixture) {
      const BoardRun board = [&options](Tty& tty, const std::vector<FlashFrame>& shared,
                                        LinkCounts* counts) {
        return flash_board(tty, options, shared, counts);
      };
      return run_fixture(settings, frames, image_bytes, board);
    }
    return settings.station ? run_station(settings, frames, image_bytes, run)
                            : run_fleet(settings, frames, image_bytes, run);
  }
  return flash_device(settings.device, options, frames, nullptr);
}
