#pragma once

// Small helpers shared by the tests: private temp files, whole-file I/O,
// running a checker command, hex text and byte patterns for test vectors,
// P-256 words from and to big-endian bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace test {

using Bytes = std::vector<uint8_t>;

// A new pseudo-terminal's master, unlocked, with its slave's path in
// `slave`; -1 when there is none. The caller owns the descriptor.
int open_pty_master(std::string& slave);

// A private directory, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A private file holding the given bytes, removed afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string& contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets the library's verbose flag for the lifetime of the guard.
class VerboseOn {
 public:
  VerboseOn();
  ~VerboseOn();
  VerboseOn(const VerboseOn&) = delete;
  VerboseOn& operator=(const VerboseOn&) = delete;
};

// Sets an environment variable (or unsets it, for a null value) for the
// lifetime of the guard.
class EnvAs {
 public:
  EnvAs(std::string name, const char* value);
  ~EnvAs();
  EnvAs(const EnvAs&) = delete;
  EnvAs& operator=(const EnvAs&) = delete;

 private:
  std::string name_;
  bool was_set_ = false;
  std::string saved_;
};

// Whole-file I/O; a failure fails the current test.
Bytes read_file(const std::string& path);
std::string read_text(const std::string& path);
void write_file(const std::string& path, const Bytes& data);
void write_file(const std::string& path, const std::string& data);

// Runs a shell command and returns its standard output; fails the current
// test when it does not exit with status 0.
Bytes run_capture(const std::string& cmd);

// The command words that run a program under strace with these options (the
// program's words follow them); LeakSanitizer, which cannot run traced, off.
std::vector<std::string> under_strace(const std::vector<std::string>& strace_options);

// The command words that run a program under strace with the nth `syscall`
// on `path` failing with EIO (the system calls on other files are not
// counted), and whether strace can trace here at all.
std::vector<std::string> strace_eio(const std::string& path, const std::string& syscall, int nth);
bool strace_usable();

// Runs `fn` with standard error on a fresh pseudo-terminal, as for a person
// at a terminal, and returns what it printed there (a few KiB at most).
std::string stderr_on_terminal(const std::function<void()>& fn);

// HKDF-SHA256 by the openssl tool; it has no cut of info, so pass at most 64
// bytes.
Bytes openssl_hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, size_t len);

// Lower-case hex text and back, written independently of the library's own.
std::string hex_of(const uint8_t* p, size_t n);
std::string hex_of(const Bytes& b);
Bytes unhex(const std::string& hex);

// n bytes first, first + step, first + 2 * step, ... (modulo 256).
Bytes counting(uint8_t first, size_t n, uint8_t step = 1);

// The n bytes of b from `from` on.
Bytes slice(const Bytes& b, size_t from, size_t n);

// The lines of a summary text with every ", <digits>.<digit> s" (a time,
// which varies from run to run) written ", T".
std::vector<std::string> timeless_lines(const std::string& text);

}  // namespace test
