#include "flasher/report.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "imagelib/crypto/ossl.h"
#include "imagelib/sys/atomic_file.h"
#include "imagelib/sys/hex.h"

namespace {

std::string system_error(const std::string& what, int err) { return what + ": " + strerror(err); }

void put_facts(Json& j, const RunFacts& f) {
  j["version"] = f.version;
  j["input"] = {{"path", f.input_path}, {"size", f.input_size}, {"sha256", f.input_sha256}};
  j["frames"] = f.frames;
  j["image_bytes"] = f.image_bytes;
  j["started"] = f.started;
}

// The file ends inside a line: a run before was cut off while writing it.
bool ends_mid_line(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  return pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

bool write_synced(int fd, const std::string& text) { return write_all(fd, text) && fsync(fd) == 0; }

// A file of its own under $TMPDIR (or /tmp), named after the report, for
// what could not be written where it was asked: nothing of a run is lost.
// Invalid when none can be made.
UniqueFd open_fallback(const std::string& path, std::string& made) {
  const char* tmp = getenv("TMPDIR");
  const std::filesystem::path dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string name = (dir / (std::filesystem::path(path).filename().string() + ".XXXXXX"));
  UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
  if (fd.valid()) {
    fchmod(fd.get(), 0644);
    made = name;
  }
  return fd;
}

std::string instead(const std::string& made) { return "; written to '" + made + "' instead"; }

}  // namespace

size_t report_room(size_t input_bytes, size_t devices, size_t path_bytes, size_t diagnostic_bytes) {
  // The fixed fields (names, numbers, the hash, indentation) take well under
  // the constants.
  return 4096 + 6 * input_bytes + devices * (1024 + 6 * diagnostic_bytes) + 6 * path_bytes;
}

std::string iso8601_utc(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  tm utc{};
  gmtime_r(&secs, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string iso8601_utc_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const std::string whole = iso8601_utc(std::chrono::floor<std::chrono::seconds>(ms));
  char fraction[8];
  snprintf(fraction, sizeof fraction, ".%03dZ",
           static_cast<int>((ms.time_since_epoch() % std::chrono::seconds(1)).count()));
  return whole.substr(0, whole.size() - 1) + fraction;
}

bool hash_file(const std::string& path, uint64_t& size, std::string& sha256, std::string& error) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    error = system_error("cannot read '" + path + "'", errno);
    return false;
  }
  const ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    error = "cannot compute SHA-256";
    return false;
  }
  size = 0;
  for (;;) {
    uint8_t buf[65536];
    size_t got = 0;
    if (!read_up_to(fd.get(), buf, sizeof buf, got)) {
      error = system_error("cannot read '" + path + "'", errno);
      return false;
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, got) != 1) {
      error = "cannot compute SHA-256";
      return false;
    }
    size += got;
    if (got < sizeof buf) break;
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32) {
    error = "cannot compute SHA-256";
    return false;
  }
  sha256 = lower_hex(digest, len);
  return true;
}

Json device_json(const DeviceRecord& d) {
  return {{"path", d.path},
          {"result", result_text(d.result)},
          {"exit_status", optional_json(d.exit_status)},
          {"signal", optional_json(d.signal)},
          {"frames_acked", d.frames_acked},
          {"frames_total", d.frames_total},
          {"resends", d.resends},
          {"seconds", std::round(d.seconds * 1000) / 1000},  // to the millisecond
          {"last_diagnostic", d.last_diagnostic}};
}

Json run_json(const RunFacts& facts, const std::vector<DeviceRecord>& devices) {
  Json j;
  put_facts(j, facts);
  j["devices"] = Json::array();
  for (const DeviceRecord& d : devices) j["devices"].push_back(device_json(d));
  return j;
}

Json board_json(const RunFacts& facts, size_t board, const std::string& finished,
                const DeviceRecord& device) {
  Json j;
  put_facts(j, facts);
  j["board"] = board;
  j["finished"] = finished;
  j.update(device_json(device));
  return j;
}

std::string json_text(const Json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

ReportFile::ReportFile(std::string path, AtomicFile file)
    : path_(std::move(path)), file_(std::move(file)) {}

ReportFile::ReportFile(ReportFile&& other) noexcept = default;

ReportFile::~ReportFile() = default;

std::optional<ReportFile> ReportFile::create(const std::string& path, std::string& error,
                                             size_t room) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = "cannot write report '" + path + "': " + strerror(EISDIR);
    return std::nullopt;
  }
  // Synced: the report is the line's record of what was flashed.
  AtomicFile file(path, true);
  if (!file.valid()) {
    error = system_error("cannot write report '" + path + "'", errno);
    return std::nullopt;
  }
  // It is made 0600; a report is for the line's other tools to read.
  fchmod(file.fd(), 0644);
  ReportFile report(path, std::move(file));
  // A file system with names to spare but no room (free inodes, no blocks)
  // takes the empty file; only the room it holds proves the report fits.
  if (const int err = posix_fallocate(report.file_.fd(), 0, static_cast<off_t>(room)); err != 0) {
    error = system_error("cannot write report '" + path + "'", err);
    return std::nullopt;
  }
  return report;
}

bool ReportFile::commit(const std::string& text, std::string& error) {
  if (put_in_place(text, error)) return true;
  // The temporary file and its room go first: $TMPDIR may be on the same
  // file system.
  file_.discard();
  std::string made;
  const UniqueFd fd = open_fallback(path_, made);
  if (fd.valid() && write_synced(fd.get(), text)) {
    error += instead(made);
  } else if (fd.valid()) {
    unlink(made.c_str());
  }
  return false;
}

bool ReportFile::put_in_place(const std::string& text, std::string& error) {
  const std::string what = "cannot write report '" + path_ + "'";
  // The room reserved and not needed goes back before the file is seen.
  if (!write_all(file_.fd(), text) || ftruncate(file_.fd(), static_cast<off_t>(text.size())) != 0 ||
      !file_.commit()) {
    error = system_error(what, errno);
    return false;
  }
  return true;
}

std::optional<ReportLog> ReportLog::open(const std::string& path, std::string& error, size_t room) {
  struct stat before {};
  const bool existed = stat(path.c_str(), &before) == 0;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    error = system_error("cannot write report '" + path + "'", errno);
    return std::nullopt;
  }
  // A file made just now must not vanish with its first lines in a power
  // cut: its name reaches the disk with the directory.
  sync_directory_of(path);
  const bool cut = ends_mid_line(path);
  ReportLog log(path, std::move(fd), cut, room);
  if (!log.reserve()) {
    error = system_error("cannot write report '" + path + "'", errno);
    if (!existed) unlink(path.c_str());  // a refused run leaves nothing behind
    return std::nullopt;
  }
  return log;
}

ReportLog::~ReportLog() {
  // The room kept for a next line is not needed any more.
  struct stat st {};
  if (fd_.valid() && fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)!ftruncate(fd_.get(), st.st_size);
  }
}

bool ReportLog::reserve() {
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return false;
  // Past the end, the size unchanged: the lines stay as they are.
  if (!S_ISREG(st.st_mode) ||
      fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(room_)) == 0) {
    return true;
  }
  // A file system that cannot reserve ahead is taken at its word.
  return errno == EOPNOTSUPP;
}

bool ReportLog::append(const std::string& line, std::string& error) {
  // One write for the whole line, so that even a second writer on the same
  // file could not split it; a line cut short before is ended first, so
  // that it does not take this one with it.
  const std::string text = (cut_line_ ? "\n" : "") + line + "\n";
  if (write_synced(fd_.get(), text)) {
    cut_line_ = false;
    (void)reserve();  // a failure shows at the next line
    return true;
  }
  error = system_error("cannot write report '" + path_ + "'", errno);
  // Part of the line may have gone in: the next one starts on its own.
  cut_line_ = ends_mid_line(path_);
  if (!fallback_.valid()) fallback_ = open_fallback(path_, fallback_path_);
  if (fallback_.valid() && write_synced(fallback_.get(), line + "\n")) {
    error += instead(fallback_path_);
  }
  return false;
}
