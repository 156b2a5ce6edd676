#pragma once

// A file that appears whole under its name or not at all: written under a
// temporary name beside it (".NAME.XXXXXX" in the same directory, so that the
// rename stays within one file system), then renamed over the name. With
// sync, the data reaches the disk before the rename and the new name after
// it, so that even a crash of the system leaves the old file or the new one;
// without, it guards against a run that fails, at no cost of disk flushes.

#include <string>

#include "imagelib/sys/fd.h"

class AtomicFile {
 public:
  AtomicFile() = default;  // holds nothing
  // Creates the temporary file for target, mode 0600, so that nobody else
  // reads it before it is done; valid() false, with errno set, when it
  // cannot be made.
  AtomicFile(std::string target, bool sync);
  // Removes the temporary file unless it was renamed.
  ~AtomicFile();
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // True while the temporary file is open for writing.
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The temporary file's name; empty when there is none (made and renamed, or never made).
  const std::string& temp_path() const { return temp_; }

  // Flushes the data to the disk (with sync) and closes the file: false,
  // with errno set, when either fails, and the data may be incomplete.
  bool close();
  // Renames the closed file over the target, then (with sync) flushes the
  // directory: false, with errno set, when the rename fails; the temporary
  // file then stays until discard() or the destructor.
  bool rename();
  // close() and rename().
  bool commit() { return close() && rename(); }
  // Closes and removes the temporary file now.
  void discard();

 private:
  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  bool sync_ = false;
};

// Flushes the directory that holds path ("." for a name without one), and
// with it the names in it. Failures are not reported: the file is there.
void sync_directory_of(const std::string& path);
