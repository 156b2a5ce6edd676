#pragma once

// What every fwimage subcommand shares: its option parsing (with -v, --help
// and --version), one-line messages that name the subcommand, the exit
// statuses, reading input files, loading an image by its content, and output
// files that appear whole or not at all.

#include <getopt.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/passphrase.h"
#include "imagelib/image/image.h"
#include "imagelib/sys/atomic_file.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/prefaulted.h"

namespace fwimage {

// Exit statuses a script can rely on.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;  // a check failed or the operation was refused
inline constexpr int kError = 2;   // usage, input or output error

// The version shown by every --version.
const char* version();

// One subcommand as the dispatcher and its parser know it.
struct Command {
  const char* name;  // e.g. "info", or "ravlet store-key"
  const char* help;  // synopsis and options, shown by --help
};

// Prints "fwimage NAME: " and the formatted text as one line on stderr.
[[gnu::format(printf, 2, 3)]] void complain(const Command& cmd, const char* fmt, ...);

// Handles one option of a subcommand; false (after a complaint) ends the run with kError.
using OptionHandler = std::function<bool(int id, const char* arg)>;

// Parses argv (argv[0] is the subcommand) with the subcommand's own options
// plus -v/--verbose, -h/--help and --version; options and operands may come
// in any order. Returns the exit status when the run ends here (help, version,
// usage error), else the operands, which must number between min and max.
std::optional<int> parse(const Command& cmd, int argc, char* argv[],
                         const std::vector<option>& options, const OptionHandler& handle,
                         size_t min_operands, size_t max_operands,
                         std::vector<std::string>& operands);

// Option values: false, after a complaint naming the option, when text is not
// a whole number within [lo, hi] (decimal, or hex with 0x); the complaint
// shows the bounds in hex when hex_bounds.
bool parse_number(const Command& cmd, const char* option, const char* text, uint64_t lo,
                  uint64_t hi, uint64_t& out, bool hex_bounds = false);

// A name that becomes a C identifier; false, after a complaint naming the
// option, when text is none.
bool parse_identifier(const Command& cmd, const char* option, const char* text, std::string& out);

// Reads a whole file; false, after a complaint naming it, when it cannot be
// opened or read. With want_size, a file of another size is refused too.
bool read_input(const Command& cmd, const std::string& path, std::string& out,
                std::optional<size_t> want_size = std::nullopt);

// --passphrase-file FILE, for every command that may load a private key:
// the id its option entry carries (see passphrase_option).
inline constexpr int kPassphraseFile = 0x1F0;
inline option passphrase_option() {
  return {"passphrase-file", required_argument, nullptr, kPassphraseFile};
}
// Takes the first line of the file as the pass phrase of the encrypted keys
// the command loads; false after a complaint naming it.
bool read_passphrase_file(const Command& cmd, const std::string& path, Passphrase& out);

// Loads a PEM key file, read once, into out; an encrypted key takes pass, or
// asks at the terminal when pass holds none. False, after a complaint naming
// the file, when it cannot be opened or read, its pass phrase is missing or
// wrong, or it is a private RSA key whose parts do not fit together. A
// readable file that holds no PEM key leaves out empty: the caller names the
// kind of key it wanted.
bool read_key(const Command& cmd, const std::string& path, const Passphrase& pass, ossl::Pkey& out);

// --address ADDR, for every subcommand that loads an image: the input is a raw
// binary whose first byte is at flash address ADDR (0x40000 to 0xBFFFF).
inline constexpr int kAddressId = 0x400;
inline const option kAddressOption = {"address", required_argument, nullptr, kAddressId};
// False, after a complaint, when arg is no such address.
bool parse_address(const Command& cmd, const char* arg, std::optional<uint32_t>& out);

// Loads a raw binary at address when given, else an ELF executable (by its
// magic) or an Intel HEX file, into img, with the signed layout unless plain;
// false, after a complaint naming the file, when it cannot be read, does not
// load cleanly, is neither ELF nor Intel HEX, or holds no data. With
// keep_dropped, an ELF load that only dropped bytes outside the buffer (ok
// false) is kept.
bool load_image(const Command& cmd, const std::string& path, bool plain,
                std::optional<uint32_t> address, Image& img, bool keep_dropped = false);

// One of an RSA key's numbers (param: OSSL_PKEY_PARAM_RSA_N, ...); null after
// a complaint naming subject and what it is.
ossl::Ptr<BIGNUM, BN_free> rsa_number(const Command& cmd, const std::string& subject,
                                      const EVP_PKEY* key, const char* param, const char* what);

// An RSA key's modulus as a signed header holds it: odd, at most 3072 bits;
// false after a complaint naming subject (the option and file at fault).
bool rsa_modulus_fits(const Command& cmd, const std::string& subject, const EVP_PKEY* key);

// An output file that appears whole or not at all. A regular file, or a name
// not yet taken, is written under a temporary name in its directory and
// renamed over the final name by commit; through a symbolic link the same
// happens at the link's target, in the target's directory, and the link
// stays. A FIFO or a device node is written directly: there is nothing to
// replace, and a rename would put a regular file in its place. A directory, a
// socket, a dangling link or a link loop is refused. Dropped without commit,
// the temporary file is removed.
class OutputFile {
 public:
  // Opens the output (a FIFO blocks until it has a reader); ok() false, after
  // a complaint, when it cannot be written safely. private_mode: the file is
  // made 0600, and it is never readable by others while it is written.
  OutputFile(const Command& cmd, std::string path, bool private_mode = false);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool ok() const { return direct_.valid() || temp_.valid(); }
  // Writes all bytes; false after a complaint.
  bool write_all(const uint8_t* data, size_t n);
  bool write_all(const std::string& bytes);
  // Gives a file its final mode and name; false after a complaint.
  bool commit();

 private:
  void open_direct(const std::string& path);
  void create_temp(const std::string& target);

  int fd() const { return direct_.valid() ? direct_.get() : temp_.fd(); }

  const Command& cmd_;
  std::string path_;  // as given, for the messages
  UniqueFd direct_;   // a FIFO or device, written in place
  AtomicFile temp_;   // else the file that replaces path_, or the target of its link
  bool private_mode_;
};

// A fresh Image (it is 512 KiB) in prefaulted memory of its own, mapped in
// whole from the start: one call instead of a page fault for each of its 128
// pages. Throws std::bad_alloc when there is no memory for it.
class ImagePtr {
 public:
  ImagePtr();
  Image& operator*() const { return *img_; }
  Image* operator->() const { return img_; }

 private:
  PrefaultedBytes mem_;
  Image* img_ = nullptr;
};

ImagePtr new_image();

}  // namespace fwimage
