#include "flasher/spool.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "imagelib/crypto/sha256.h"
#include "imagelib/sys/hex.h"

namespace {

namespace fs = std::filesystem;

// Room kept reserved past the file's end: a full disk is found when the
// spool is opened, and the records of a while still fit when it fills up.
constexpr off_t kRoom = 256 * 1024;
// Far longer than any record; a longer line is no record.
constexpr size_t kMaxLine = 1024 * 1024;
// Records handed to the database in one transaction.
constexpr size_t kBatch = 256;

constexpr char kSuffix[] = ".jsonl";

std::string failure(const std::string& what, int err) { return what + ": " + strerror(err); }

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

void sync_dir(const std::string& dir) {
  const UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) fsync(d.get());
}

// The file's lines, in turn: each whole line (without its newline) to
// `line`, the piece of one longer than kMaxLine (cut there, rest skipped) to
// `overlong`. False when the file cannot be read.
template <typename Line, typename Overlong>
bool for_each_line(int fd, Line line, Overlong overlong) {
  std::string current;
  bool cut = false;
  off_t at = 0;
  for (;;) {
    char buf[65536];
    const ssize_t r = pread(fd, buf, sizeof buf, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    at += r;
    for (ssize_t i = 0; i < r; ++i) {
      if (buf[i] == '\n') {
        if (cut) {
          overlong(current);
        } else {
          line(current);
        }
        current.clear();
        cut = false;
      } else if (current.size() < kMaxLine) {
        current += buf[i];
      } else {
        cut = true;
      }
    }
  }
  // A last line without its newline was cut short while it was written.
  if (!current.empty()) overlong(current);
  return true;
}

}  // namespace

std::string default_spool_dir(std::string& error) {
  // A relative XDG_STATE_HOME is not valid, and is ignored.
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return (fs::path(state) / "flasher").string();
  const char* home = getenv("HOME");
  std::string dir = home != nullptr ? home : "";
  if (dir.empty()) {
    const passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr) dir = pw->pw_dir;
  }
  if (dir.empty()) {
    error = "no home directory for the records' spool: give --spool DIR";
    return "";
  }
  return (fs::path(dir) / ".local" / "state" / "flasher").string();
}

std::unique_ptr<Spool> Spool::open(const std::string& dir, const std::string& identity,
                                   const std::string& run_id, std::string& error) {
  const std::string what = "cannot spool records in '" + dir + "'";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = what + ": " + ec.message();
    return nullptr;
  }
  uint8_t digest[32];
  if (!sha256(reinterpret_cast<const uint8_t*>(identity.data()), identity.size(), digest)) {
    error = "cannot compute SHA-256";
    return nullptr;
  }
  const std::string prefix = "records-" + lower_hex(digest, 8) + "-";
  const std::string name = prefix + run_id + kSuffix;
  const std::string path = (fs::path(dir) / name).string();
  // Made under a name no other run looks at, and given its own name only
  // once locked: a run that finds it never takes it for an ended run's.
  const std::string temp = (fs::path(dir) / ("." + name + ".new")).string();
  UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    error = failure(what, errno);
    return nullptr;
  }
  int err = 0;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      (fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, kRoom) != 0 && errno != EOPNOTSUPP) ||
      rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    unlink(temp.c_str());
    error = failure(what, err);
    return nullptr;
  }
  sync_dir(dir);
  return std::unique_ptr<Spool>(new Spool(dir, prefix, path, std::move(fd)));
}

Spool::~Spool() {
  if (held_ == 0) {
    unlink(path_.c_str());
    return;
  }
  // The room kept for more records is not needed any more.
  struct stat st {};
  if (fstat(fd_.get(), &st) == 0) (void)!ftruncate(fd_.get(), st.st_size);
}

void Spool::reserve() {
  struct stat st {};
  if (fstat(fd_.get(), &st) == 0) {
    (void)!fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, st.st_size, kRoom);
  }
}

bool Spool::append(const std::string& line, std::string& error) {
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) {
    error = strerror(errno);
    return false;
  }
  if (write_all(fd_.get(), line + "\n") && fsync(fd_.get()) == 0) {
    ++held_;
    reserve();  // a failure shows at the next record
    return true;
  }
  error = strerror(errno);
  // A piece of the line must not become the start of the next one.
  (void)!ftruncate(fd_.get(), st.st_size);
  return false;
}

bool Spool::drain_file(int fd, const std::string& path, const Writer& write, Drained& d) {
  std::vector<BoardRecord> batch;
  std::string bad;
  size_t bad_lines = 0;
  const auto flush = [&] {
    if (d.ok && !batch.empty()) {
      d.ok = write(batch, d.error);
      if (d.ok) d.written += batch.size();
    }
    batch.clear();
  };
  const auto keep_bad = [&](const std::string& line) {
    bad += line + "\n";
    ++bad_lines;
  };
  const bool read = for_each_line(
      fd,
      [&](const std::string& line) {
        if (line.empty()) return;
        std::string why;
        std::optional<BoardRecord> r = record_from_json(Json::parse(line, nullptr, false), why);
        if (!r) {
          keep_bad(line);
          return;
        }
        batch.push_back(std::move(*r));
        if (batch.size() == kBatch) flush();
      },
      keep_bad);
  flush();
  if (!read) {
    d.notes.push_back(failure("cannot read '" + path + "'", errno));
    return false;
  }
  if (!d.ok) return false;
  if (bad_lines == 0) return true;
  const std::string kept = path + ".bad";
  const UniqueFd out(::open(kept.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out.valid() || !write_all(out.get(), bad) || fsync(out.get()) != 0) {
    // Its records are written; the file stays for its other lines.
    d.notes.push_back(
        failure("cannot keep the lines of '" + path + "' that are no records", errno));
    return false;
  }
  d.notes.push_back("'" + path + "' held " +
                    (bad_lines == 1 ? std::string("a line that is no record")
                                    : std::to_string(bad_lines) + " lines that are no records") +
                    "; kept in '" + kept + "'");
  return true;
}

Spool::Drained Spool::drain(const Writer& write) {
  Drained d;
  if (held_ > 0 && drain_file(fd_.get(), path_, write, d) && ftruncate(fd_.get(), 0) == 0 &&
      fsync(fd_.get()) == 0) {
    held_ = 0;
    reserve();
  }
  // Then what ended runs left.
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; d.ok && !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string path = it->path().string();
    if (name.rfind(prefix_, 0) != 0 || !ends_with(name, kSuffix) || path == path_) continue;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {
    }, named{};
    // Skipped: a file its run still holds, and one that another run has
    // just taken and removed (or that another file has replaced).
    if (!fd.valid() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || fstat(fd.get(), &held) != 0 ||
        held.st_nlink == 0 || stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      continue;
    }
    if (drain_file(fd.get(), path, write, d)) {
      unlink(path.c_str());
      sync_dir(dir_);
    }
  }
  return d;
}
