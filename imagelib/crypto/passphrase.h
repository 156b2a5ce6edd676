#pragma once

// The pass phrase of an encrypted PEM key, given by the caller (read from a
// file by a program run from a script). Without one the key loader asks the
// controlling terminal (tty_prompt.h). Wiped when destroyed.

#include <cstddef>
#include <cstdint>

#include "imagelib/crypto/secret.h"

class Passphrase {
 public:
  // OpenSSL hands its pass-phrase callback a buffer of 1024 bytes.
  static constexpr size_t kMax = 1023;
  enum class FileRead { kRead, kCannotRead, kTooLong };

  Passphrase() = default;
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;

  // Takes the first line of the file open at fd, without its newline, as
  // `openssl -passin file:` does; at most kMax + 2 bytes are read. kCannotRead
  // sets errno; neither failure leaves anything held.
  FileRead read_from(int fd);
  // Takes the bytes as they are; false (nothing held) above kMax.
  bool set(const uint8_t* bytes, size_t len);

  bool held() const { return held_; }
  const uint8_t* bytes() const { return buf_.bytes; }
  size_t size() const { return len_; }

 private:
  Secret<kMax + 2> buf_;
  size_t len_ = 0;
  bool held_ = false;
};
