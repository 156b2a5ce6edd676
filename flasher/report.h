#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "flasher/result.h"
#include "imagelib/sys/atomic_file.h"
#include "imagelib/sys/fd.h"

// The run's record for the production line's files: what was flashed and how
// every device fared, as JSON.

// Objects keep their members in the order written, so the file reads from
// the run's facts down to the devices.
using Json = nlohmann::ordered_json;

// The value, or null when there is none.
template <typename T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// What was flashed, the same for every device of a run.
struct RunFacts {
  std::string version;
  std::string input_path;
  uint64_t input_size = 0;
  std::string input_sha256;  // lower-case hex
  size_t frames = 0;         // frames sent to each device
  size_t image_bytes = 0;    // image bytes those frames carry
  std::string started;       // ISO 8601, UTC
};

// How one device (or, in station mode, one board) fared.
struct DeviceRecord {
  std::string path;                      // as given on the command line
  Result result = Result::kInterrupted;  // until the device is done
  std::optional<int> exit_status;
  std::optional<int> signal;
  size_t frames_acked = 0;
  size_t frames_total = 0;
  size_t resends = 0;
  double seconds = 0;
  std::string last_diagnostic;  // the last line it wrote on stderr, maybe empty
};

// "2026-12-22T09:14:03Z".
std::string iso8601_utc(std::chrono::system_clock::time_point t);
// "2026-12-22T09:14:03.125Z".
std::string iso8601_utc_ms(std::chrono::system_clock::time_point t);

// Size and SHA-256 of a file; false (with `error` set) when it cannot be read.
bool hash_file(const std::string& path, uint64_t& size, std::string& sha256, std::string& error);

Json device_json(const DeviceRecord& device);

// The whole run's document: the facts and one entry per device.
Json run_json(const RunFacts& facts, const std::vector<DeviceRecord>& devices);

// One station board's line: the facts, the board's number and when it was
// finished (ISO 8601, UTC), and the device fields.
Json board_json(const RunFacts& facts, size_t board, const std::string& finished,
                const DeviceRecord& device);

// The document as text (indent as for dump(); -1 for one line). Bytes that
// are not UTF-8, as a device may send them, are replaced, not refused.
std::string json_text(const Json& j, int indent = -1);

// Room to reserve for a report when nothing better is known.
constexpr size_t kReportRoom = 64 * 1024;

// An upper bound on the size of a report's text (run_json, or one board's
// line) for an input path of `input_bytes`, `devices` devices whose paths
// take `path_bytes` together, and diagnostics of at most `diagnostic_bytes`
// each: in JSON a byte of text takes at most six.
size_t report_room(size_t input_bytes, size_t devices, size_t path_bytes, size_t diagnostic_bytes);

// A report written whole or not at all: a temporary file beside the target,
// created at once with `room` bytes reserved on the disk (so that a place
// that is unwritable or full is found before any device is touched), renamed
// over the target by commit(). Removed if never committed.
class ReportFile {
 public:
  static std::optional<ReportFile> create(const std::string& path, std::string& error,
                                          size_t room = kReportRoom);
  ~ReportFile();
  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Writes `text`, flushes it to the disk and renames it into place (the
  // room left over is given back first). When that fails, the report is
  // written under $TMPDIR instead, and `error` names that file too.
  bool commit(const std::string& text, std::string& error);

 private:
  ReportFile(std::string path, AtomicFile file);
  bool put_in_place(const std::string& text, std::string& error);

  std::string path_;
  AtomicFile file_;
};

// A JSON Lines file that only grows: each line is appended whole and reaches
// the disk before append() returns, so a power cut loses no finished line.
// Room for the next line (`room` bytes) is kept reserved past its end, so
// that a full disk is found when it is opened.
class ReportLog {
 public:
  static std::optional<ReportLog> open(const std::string& path, std::string& error,
                                       size_t room = kReportRoom);
  ~ReportLog();
  ReportLog(ReportLog&& other) noexcept = default;
  ReportLog& operator=(ReportLog&&) = delete;
  ReportLog(const ReportLog&) = delete;
  ReportLog& operator=(const ReportLog&) = delete;

  // False (with `error`) when the line cannot be appended; it then goes to
  // a file under $TMPDIR, made at the first such line, that `error` names.
  bool append(const std::string& line, std::string& error);

 private:
  ReportLog(std::string path, UniqueFd fd, bool cut_line, size_t room)
      : path_(std::move(path)), fd_(std::move(fd)), cut_line_(cut_line), room_(room) {}
  bool reserve();

  std::string path_;
  UniqueFd fd_;
  bool cut_line_;  // the file ends inside a line that a power cut left
  size_t room_;
  std::string fallback_path_;  // where lines go that the file did not take
  UniqueFd fallback_;
};
