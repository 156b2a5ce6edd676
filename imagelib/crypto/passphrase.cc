/*
 * Fills one fixed buffer with a pass phrase, from the first line of a descriptor or from given
 * bytes; both ways wipe and release the old one first, so a failure leaves nothing held.
 */
#include "imagelib/crypto/passphrase.h"

#include <openssl/crypto.h>

#include <cstring>

#include "imagelib/sys/fd.h"

Passphrase::FileRead Passphrase::read_from(int fd) {
  OPENSSL_cleanse(buf_.bytes, sizeof buf_.bytes);
  held_ = false;
  len_ = 0;
  size_t got = 0;
  if (!read_up_to(fd, buf_.bytes, sizeof buf_.bytes, got)) {
    OPENSSL_cleanse(buf_.bytes, sizeof buf_.bytes);
    return FileRead::kCannotRead;
  }
  const auto* end = static_cast<const uint8_t*>(memchr(buf_.bytes, '\n', got));
  const size_t line = end ? static_cast<size_t>(end - buf_.bytes) : got;
  if (line > kMax) {
    OPENSSL_cleanse(buf_.bytes, sizeof buf_.bytes);
    return FileRead::kTooLong;
  }
  // The rest of the buffer, the newline and what followed it, is not the pass phrase.
  OPENSSL_cleanse(buf_.bytes + line, sizeof buf_.bytes - line);
  len_ = line;
  held_ = true;
  return FileRead::kRead;
}

bool Passphrase::set(const uint8_t* bytes, size_t len) {
  OPENSSL_cleanse(buf_.bytes, sizeof buf_.bytes);
  held_ = false;
  len_ = 0;
  if (len > kMax) return false;
  if (len > 0) memcpy(buf_.bytes, bytes, len);
  len_ = len;
  held_ = true;
  return true;
}
