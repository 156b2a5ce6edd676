#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flasher/records.h"
#include "imagelib/sys/fd.h"

// Records that wait for their database, as JSON Lines (one record_json
// object a line) in a directory: one file per run and database,
// "records-DB-RUN.jsonl", DB naming the database by a digest of its identity.
// A run holds its own file under an exclusive flock for as long as it lasts;
// a file that no run holds was left by one that has ended, and any later run
// for the same database writes its records and removes it.

// The spool directory when --spool is not given: $XDG_STATE_HOME/flasher,
// or ~/.local/state/flasher. Empty (with `error`) when there is no home.
std::string default_spool_dir(std::string& error);

class Spool {
 public:
  // Makes the directory (and those above it) and this run's file, locked,
  // with room for some records reserved on the disk. Null, with `error`,
  // when either cannot be made.
  static std::unique_ptr<Spool> open(const std::string& dir, const std::string& identity,
                                     const std::string& run_id, std::string& error);
  // This run's file goes when it holds no record.
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends one line and syncs it to the disk. False, with `error`, when it
  // did not go in whole; nothing of it stays then.
  bool append(const std::string& line, std::string& error);

  // Records in this run's file.
  size_t held() const { return held_; }
  const std::string& path() const { return path_; }

  using Writer = std::function<bool(const std::vector<BoardRecord>& rows, std::string& error)>;
  struct Drained {
    size_t written = 0;  // records `write` took
    bool ok = true;      // false: `write` failed, with `error`
    std::string error;
    std::vector<std::string> notes;  // lines for the user: files of lines that are no records
  };

  // Hands the records of this run's file and of every file that ended runs
  // left for the same database to `write`, a batch at a time. A file is
  // emptied (this run's) or removed (another's) only once `write` has taken
  // every record in it; a line that is no record (cut short by a crash, or
  // not made by a flasher) is kept in "FILE.bad" beside it.
  Drained drain(const Writer& write);

 private:
  Spool(std::string dir, std::string prefix, std::string path, UniqueFd fd)
      : dir_(std::move(dir)),
        prefix_(std::move(prefix)),
        path_(std::move(path)),
        fd_(std::move(fd)) {}
  // Writes the records of the file open at `fd`; false when `write` failed.
  bool drain_file(int fd, const std::string& path, const Writer& write, Drained& d);
  void reserve();

  std::string dir_;
  std::string prefix_;  // "records-DB-": the files of this database
  std::string path_;
  UniqueFd fd_;
  size_t held_ = 0;
};
