// The time of one record's write, as a station makes it after each board:
// Records::put into the database behind a --records URL (the adapter's
// lookup, the record's checks and the commit; the slot's new state is only
// handed to its writer). Prints figures; never passes or fails.
//
//   records_writes URL INPUT [WRITES]      (WRITES default 640)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "flasher/records.h"
#include "flasher/result.h"
#include "flasher/settings.h"

int main(int argc, char* argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s URL INPUT [WRITES]\n", argv[0]);
    return 1;
  }
  const int writes = argc > 3 ? atoi(argv[3]) : 640;
  char spool[] = "/tmp/records-writes.XXXXXX";
  if (mkdtemp(spool) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  Settings s;
  s.records = argv[1];
  s.input = argv[2];
  s.station_name = "bench";
  s.device = "/dev/ttyBENCH";  // its slot's row takes each result too
  s.spool = spool;
  std::string error;
  std::vector<double> ms;
  {
    std::optional<Records> records = Records::open(s, error);
    if (!records) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    DeviceRecord d;
    d.path = "/dev/ttyBENCH";
    d.result = Result::kDone;
    d.exit_status = 0;
    d.frames_acked = d.frames_total = 67;
    d.seconds = 6.2;
    for (int i = 1; i <= writes; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!records->put(d, static_cast<size_t>(i))) return 1;
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  // The database must have taken every record: figures of the spool would
  // say nothing about it.
  const bool spooled = !std::filesystem::is_empty(spool);
  std::filesystem::remove_all(spool);
  if (spooled) {
    fprintf(stderr, "records went to the spool: the database did not take them\n");
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
  printf("%d writes: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", writes, at(0.50), at(0.99),
         ms.back());
  return 0;
}
