#include "imagelib/crypto/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "imagelib/crypto/secret.h"
#include "imagelib/sys/fd.h"

namespace {

// Far more than any key file (a 16384-bit RSA key is 13 KB of PEM), far less
// than would hurt to hold.
constexpr size_t kMaxKeyFile = 1 << 20;

// The pass phrase for one key file: the caller's, or the one typed for it.
struct Asking {
  const Passphrase* given = nullptr;
  std::string prompt;
  Secret<Passphrase::kMax> typed;
  size_t typed_len = 0;
  bool called = false;  // OpenSSL wanted a pass phrase: the key is encrypted
  bool asked = false;   // the terminal was asked (once, whatever OpenSSL asks again)
  tty::LineRead read = tty::LineRead::kRead;
};

int answer(char* buf, int size, int /*rwflag*/, void* u) {
  Asking& a = *static_cast<Asking*>(u);
  a.called = true;
  const uint8_t* bytes = a.typed.bytes;
  size_t len = 0;
  if (a.given != nullptr && a.given->held()) {
    bytes = a.given->bytes();
    len = a.given->size();
  } else {
    if (!a.asked) {
      a.asked = true;
      a.read =
          tty::read_hidden_line(a.prompt.c_str(), a.typed.bytes, Passphrase::kMax, &a.typed_len);
    }
    if (a.read != tty::LineRead::kRead) return -1;
    len = a.typed_len;
  }
  if (size < 0 || len > static_cast<size_t>(size)) return -1;
  memcpy(buf, bytes, len);
  return static_cast<int>(len);
}

// The file's bytes, wiped when they go: an unencrypted private key is a secret.
class KeyBytes {
 public:
  ~KeyBytes() { OPENSSL_cleanse(bytes_.data(), len_); }

  // kNoKey when read; kCannotRead (errno set) or kTooLarge otherwise.
  KeyLoad read(int fd) {
    // One byte more than the limit tells a file that is too large.
    bytes_.assign(kMaxKeyFile + 1, 0);
    size_t got = 0;
    const bool read = read_up_to(fd, bytes_.data(), bytes_.size(), got);
    len_ = got;
    if (!read) return KeyLoad::kCannotRead;
    return got > kMaxKeyFile ? KeyLoad::kTooLarge : KeyLoad::kNoKey;
  }

  ossl::Bio bio() const {
    return ossl::Bio(BIO_new_mem_buf(bytes_.data(), static_cast<int>(len_)));
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t len_ = 0;
};

}  // namespace

bool key_parts_fit(const EVP_PKEY* key) {
  // The checks only read the key; the context takes a reference.
  const ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
  const bool fit =
      ctx && EVP_PKEY_private_check(ctx.get()) == 1 && EVP_PKEY_pairwise_check(ctx.get()) == 1;
  ERR_clear_error();
  return fit;
}

PemKey read_pem_key(int fd, const std::string& name, const Passphrase* given) {
  PemKey out;
  KeyBytes file;
  out.status = file.read(fd);
  if (out.status != KeyLoad::kNoKey) {
    out.error = errno;
    return out;
  }

  Asking asking;
  asking.given = given;
  asking.prompt = "Passphrase for " + name + ": ";
  if (ossl::Bio bio = file.bio(); bio) {
    out.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, answer, &asking));
  }
  if (out.key) {
    out.status = KeyLoad::kPrivate;
    // An RSA key with a wrong exponent or factor signs with bytes nobody can verify.
    if (EVP_PKEY_is_a(out.key.get(), "RSA") && !key_parts_fit(out.key.get())) {
      out.key.reset();
      out.status = KeyLoad::kInconsistent;
    }
  } else if (asking.called) {
    // An encrypted private key: it is not read again as anything else.
    out.prompt = asking.read;
    out.status =
        asking.read == tty::LineRead::kRead ? KeyLoad::kWrongPassphrase : KeyLoad::kNoPassphrase;
  } else if (ossl::Bio bio = file.bio(); bio) {
    out.key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (out.key) out.status = KeyLoad::kPublic;
  }
  ERR_clear_error();  // the failed attempts leave their errors queued
  return out;
}

PemKey load_pem_key_file(const std::string& path, const Passphrase* given) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    PemKey out;
    out.status = KeyLoad::kCannotOpen;
    out.error = errno;
    return out;
  }
  return read_pem_key(fd.get(), path, given);
}

const char* key_load_text(const PemKey& loaded) {
  switch (loaded.status) {
    case KeyLoad::kPrivate:
    case KeyLoad::kPublic:
      return "loaded";
    case KeyLoad::kCannotOpen:
      return "cannot open";
    case KeyLoad::kCannotRead:
      return "cannot read";
    case KeyLoad::kTooLarge:
      return "too large for a key file";
    case KeyLoad::kNoKey:
      return "no PEM key";
    case KeyLoad::kNoPassphrase:
      switch (loaded.prompt) {
        case tty::LineRead::kNoTerminal:
          return "cannot read its passphrase: no terminal";
        case tty::LineRead::kEndOfInput:
          return "cannot read its passphrase: end of input";
        case tty::LineRead::kTooLong:
          return "cannot read its passphrase: longer than 1023 characters";
        case tty::LineRead::kRead:
          break;
      }
      return "cannot read its passphrase";
    case KeyLoad::kWrongPassphrase:
      return "wrong passphrase";
    case KeyLoad::kInconsistent:
      return "the RSA key's parts do not fit together";
  }
  return "cannot load";
}
