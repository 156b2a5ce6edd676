/*
 * Gives tests pseudo-terminals, temporary files, changed process settings, external commands and
 * byte or text conversions. Objects that change something undo it in their destructors, so their
 * scope decides how long the change lasts. Temporary paths that cannot be made throw, while the
 * file and command helpers record a test failure and still return what they have. Stderr, the
 * environment and the verbose flag belong to the whole process, so code on other threads sees
 * those changes too.
 */
#include "tests/support/test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "imagelib/sys/fd.h"
#include "imagelib/sys/verbose.h"
#include "imagelib/sys/whole_file.h"

namespace test {

namespace fs = std::filesystem;

// The caller owns the returned descriptor. On failure the result is -1 and `slave` keeps its old
// value.
int open_pty_master(std::string& slave) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return -1;
  const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  if (name == nullptr) {
    close(master);
    return -1;
  }
  // Copied at once, because ptsname may return a static buffer that the next call overwrites.
  slave = name;
  return master;
}

// Swaps the descriptor itself, so fn sees a terminal on stderr whether it writes through stdio or
// directly. Nothing reads the master until fn has returned, so the output must fit in the pty's
// buffer.
std::string stderr_on_terminal(const std::function<void()>& fn) {
  const UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(master.valid() && grantpt(master.get()) == 0 && unlockpt(master.get()) == 0);
  UniqueFd screen(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(screen.valid());
  termios raw{};
  tcgetattr(screen.get(), &raw);
  cfmakeraw(&raw);  // the bytes as written, no newline translation
  tcsetattr(screen.get(), TCSANOW, &raw);
  // Text buffered before the swap belongs to the old stderr; the flush after fn likewise sends its
  // text to the terminal before the old one returns.
  fflush(stderr);
  const UniqueFd saved(dup(STDERR_FILENO));
  dup2(screen.get(), STDERR_FILENO);
  fn();
  fflush(stderr);
  dup2(saved.get(), STDERR_FILENO);
  screen.reset();
  // With the slave closed everywhere, the master reads what was shown, then EIO.
  std::string shown;
  char buf[4096];
  for (ssize_t r; (r = read(master.get(), buf, sizeof buf)) > 0;)
    shown.append(buf, static_cast<size_t>(r));
  return shown;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the string must be writable and holds the real path
  // afterwards.
  std::string templ = (fs::temp_directory_path() / "flasher_test_XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempFile::TempFile(const std::string& contents) {
  std::string templ = (fs::temp_directory_path() / "flasher_test_XXXXXX").string();
  const int fd = mkstemp(templ.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = templ;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from what was done. Empty
  // contents skip it and leave an empty file.
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) {
      close(fd);
      unlink(path_.c_str());  // the destructor does not run for a throwing constructor
      throw std::runtime_error("cannot write " + path_);
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

TempFile::~TempFile() { unlink(path_.c_str()); }

VerboseOn::VerboseOn() { verbose = true; }
// Sets false, not the earlier value: the end of a nested object turns it off for the outer one as
// well.
VerboseOn::~VerboseOn() { verbose = false; }

EnvAs::EnvAs(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = getenv(name_.c_str())) {
    was_set_ = true;
    // Copied before the change below, which may invalidate getenv's pointer. was_set_ keeps a
    // variable that was empty apart from one that was not set.
    saved_ = old;
  }
  if (value != nullptr) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
}

EnvAs::~EnvAs() {
  if (was_set_) {
    setenv(name_.c_str(), saved_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

Bytes read_file(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes;
  if (!fd.valid() || read_whole(fd.get(), bytes).status != WholeRead::kRead) {
    ADD_FAILURE() << "cannot read " << path;
  }
  return Bytes(bytes.begin(), bytes.end());
}

std::string read_text(const std::string& path) {
  const Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f.good()) ADD_FAILURE() << "cannot write " << path;
}

void write_file(const std::string& path, const Bytes& data) {
  write_file(path, std::string(data.begin(), data.end()));
}

// The command goes through the shell and only its stdout is collected. A non-zero exit is a test
// failure, but the output is still returned.
Bytes run_capture(const std::string& cmd) {
  Bytes out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen: " << cmd;
    return out;
  }
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Returns the leading words of a command; the caller appends the program and its arguments.
std::vector<std::string> under_strace(const std::vector<std::string>& strace_options) {
  // env finds strace on PATH for callers that spawn without a shell. LeakSanitizer
  // refuses to run in a traced process, so a sanitized program goes without it there.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = "ASAN_OPTIONS=";
  if (asan != nullptr && *asan != '\0') options += std::string(asan) + ":";
  // Comes last so that it wins over an inherited setting: "a=1" gives
  // "ASAN_OPTIONS=a=1:detect_leaks=0".
  options += "detect_leaks=0";
  std::vector<std::string> words = {"/usr/bin/env", options, "strace", "-qq"};
  words.insert(words.end(), strace_options.begin(), strace_options.end());
  return words;
}

// Only calls that touch `path` count: "fsync" with nth 2 lets the first fsync on it through and
// fails the second with EIO.
std::vector<std::string> strace_eio(const std::string& path, const std::string& syscall, int nth) {
  return under_strace({"-o", "/dev/null", "-P", path, "-e",
                       "inject=" + syscall + ":error=EIO:when=" + std::to_string(nth)});
}

// Really traces a program, since strace can be installed and still not be permitted to trace.
bool strace_usable() { return std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0; }

Bytes openssl_hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, size_t len) {
  std::string cmd = "openssl kdf -binary -keylen " + std::to_string(len) +
                    " -kdfopt digest:SHA256 -kdfopt hexkey:" + hex_of(ikm) +
                    " -kdfopt hexsalt:" + hex_of(salt);
  if (!info.empty()) cmd += " -kdfopt hexinfo:" + hex_of(info);
  cmd += " HKDF";
  return run_capture(cmd);
}

std::string hex_of(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string hex_of(const Bytes& b) { return hex_of(b.data(), b.size()); }

Bytes unhex(const std::string& hex) {
  Bytes out;
  // Takes whole pairs only, so a last odd digit is dropped: "0aff1" gives 0a ff.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes counting(uint8_t first, size_t n, uint8_t step) {
  Bytes b(n);
  // The cast wraps at 256: first 250 with step 3 gives 250, 253, 0.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * step);
  return b;
}

// from + n must not exceed b.size(); nothing here checks it.
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

std::vector<std::string> timeless_lines(const std::string& text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string out;
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, 2, ", ") == 0) {
        size_t j = i + 2;
        while (j < line.size() && digit(line[j])) ++j;
        // Needs digits, a dot, exactly one digit and " s": ", 12.3 s" becomes ", T", while ", 0
        // failed" and ", 12.34 s" stay. The test of j + 1 also keeps compare's start within the
        // line.
        if (j > i + 2 && j + 1 < line.size() && line[j] == '.' && digit(line[j + 1]) &&
            line.compare(j + 2, 2, " s") == 0) {
          out += ", T";
          i = j + 4;
          continue;
        }
      }
      out += line[i++];
    }
    lines.push_back(out);
  }
  return lines;
}

}  // namespace test
