/*
 * Does the shared work of the fwimage subcommands: it reads the command line, checks option
 * values, loads keys, passphrases and images, and writes results. A subcommand first calls parse,
 * which handles the common options and hands the others to the subcommand's callback, and then
 * passes its operands to the readers. The helpers that read or check something print their
 * complaint through complain and return false, so a caller only has to stop. OutputFile takes the
 * result last: the constructor picks between direct writing and a temporary file, write_all fills
 * it, and commit must follow to put a temporary file under its final name.
 */
#include "fwimage/cli.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/key_file.h"
#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/image/image_file.h"
#include "imagelib/sys/atomic_file.h"
#include "imagelib/sys/hex.h"
#include "imagelib/sys/verbose.h"
#include "imagelib/sys/whole_file.h"

#ifndef FWIMAGE_VERSION
// Stands in when the build defines no version of its own.
#define FWIMAGE_VERSION "0"
#endif

namespace fwimage {

namespace {

// The letters double as ids of the long options and as short options. kVersion lies above every
// character value, so --version has no short form and cannot collide with a subcommand's letter.
enum CommonOption { kVerbose = 'v', kHelp = 'h', kVersion = 0x100 };

// True when fd, opened from path, is a regular file to read; else a complaint.
bool readable(const Command& cmd, const std::string& path, const UniqueFd& fd) {
  // When the open failed, the first test ends the condition before fstat runs, so errno still
  // holds the reason from open.
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    complain(cmd, "%s: cannot open: %s", path.c_str(), strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    complain(cmd, "%s: not a regular file", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

const char* version() { return FWIMAGE_VERSION; }

// Formats the message into a fixed buffer, so anything past 1023 bytes is cut off. The command
// prefix is added outside that limit.
void complain(const Command& cmd, const char* fmt, ...) {
  std::string line = std::string("fwimage ") + cmd.name + ": ";
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  line += buf;
  // One line, whatever a file name holds.
  std::replace(line.begin(), line.end(), '\n', '?');
  fprintf(stderr, "%s\n", line.c_str());
}

// Returns nullopt when the subcommand should go on, kDone when --help or --version has already
// answered, and kError after a refusal. The operands are filled in only once every option has been
// accepted; their number must lie between min_operands and max_operands, both included.
std::optional<int> parse(const Command& cmd, int argc, char* argv[],
                         const std::vector<option>& options, const OptionHandler& handle,
                         size_t min_operands, size_t max_operands,
                         std::vector<std::string>& operands) {
  std::vector<option> all = options;
  all.push_back({"verbose", no_argument, nullptr, kVerbose});
  all.push_back({"help", no_argument, nullptr, kHelp});
  all.push_back({"version", no_argument, nullptr, kVersion});
  // getopt_long finds the end of the table by this all-zero entry, so it has to stay last.
  all.push_back({nullptr, 0, nullptr, 0});
  // Short options: -v, -h, and every subcommand option whose id is a letter.
  std::string shorts = ":vh";
  // The leading colon in shorts makes getopt_long return ':' for a missing value instead of '?',
  // which is how the two messages below are told apart. An option with id 'o' that requires a
  // value adds "o:", one without a value adds "o", and an id such as 0x101 adds nothing because it
  // can only be given in its long form.
  for (const option& o : options) {
    if (o.val > 0 && o.val < 0x80 && std::isalpha(o.val)) {
      shorts += static_cast<char>(o.val);
      if (o.has_arg == required_argument) shorts += ':';
    }
  }
  // getopt keeps its position in globals. Zero makes glibc drop the state of an earlier scan too,
  // so parse can be called more than once in a process.
  optind = 0;  // full re-initialisation
  opterr = 0;  // our own one-line messages
  for (;;) {
    const int c = getopt_long(argc, argv, shorts.c_str(), all.data(), nullptr);
    if (c == -1) break;
    switch (c) {
      case kVerbose:
        verbose = true;
        break;
      case kHelp:
        fputs(cmd.help, stdout);
        return kDone;
      case kVersion:
        printf("fwimage %s\n", version());
        return kDone;
      case ':':
        complain(cmd, "option %s needs a value (see fwimage %s --help)", argv[optind - 1],
                 cmd.name);
        return kError;
      case '?':
        // optopt holds the character of an unknown short option but is 0 for an unknown long one.
        // The long name is then taken from the argument just scanned, argv[optind - 1].
        if (optopt != 0 && optopt < 0x100) {
          complain(cmd, "unknown option -%c (see fwimage %s --help)", optopt, cmd.name);
        } else {
          complain(cmd, "unknown option %s (see fwimage %s --help)", argv[optind - 1], cmd.name);
        }
        return kError;
      default:
        // Nothing is printed here when the handler refuses a value, so the handler has to explain
        // the refusal itself.
        if (!handle(c, optarg)) return kError;
        break;
    }
  }
  // getopt_long has moved the operands behind the options by now, so options may also follow
  // operands on the command line.
  operands.assign(argv + optind, argv + argc);
  if (operands.size() < min_operands) {
    complain(cmd, "missing operand (see fwimage %s --help)", cmd.name);
    return kError;
  }
  if (operands.size() > max_operands) {
    // Counting from 0, the element at max_operands is the first one too many: with a limit of 1,
    // operands[1] is named.
    complain(cmd, "unexpected operand '%s' (see fwimage %s --help)", operands[max_operands].c_str(),
             cmd.name);
    return kError;
  }
  return std::nullopt;
}

// Accepts decimal, 0x hexadecimal and, through base 0, octal with a leading zero, so "010" is 8.
// Both bounds are included, and out keeps its old value on failure. hex_bounds changes only how
// the bounds are printed.
bool parse_number(const Command& cmd, const char* option, const char* text, uint64_t lo,
                  uint64_t hi, uint64_t& out, bool hex_bounds) {
  errno = 0;
  char* end = nullptr;
  // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number. Requiring
  // a digit first refuses both.
  const bool digits = text[0] != '\0' && std::isdigit(static_cast<unsigned char>(text[0]));
  const unsigned long long v = digits ? strtoull(text, &end, 0) : 0;
  // The order matters: without a leading digit strtoull never ran and end is still null, so
  // !digits must be tested before *end. errno catches overflow, and *end catches trailing text as
  // in "12k".
  if (!digits || errno != 0 || *end != '\0' || v < lo || v > hi) {
    complain(cmd,
             hex_bounds ? "%s: '%s' is not a number from 0x%llx to 0x%llx"
                        : "%s: '%s' is not a number from %llu to %llu",
             option, text, static_cast<unsigned long long>(lo),
             static_cast<unsigned long long>(hi));
    return false;
  }
  out = v;
  return true;
}

// Takes letters, digits and underscores, with no digit in front; empty text is refused. C keywords
// are not looked for.
bool parse_identifier(const Command& cmd, const char* option, const char* text, std::string& out) {
  const std::string name = text;
  bool good = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
  for (const char c : name) good &= std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  if (!good) {
    complain(cmd, "%s: '%s' is not a C identifier", option, text);
    return false;
  }
  out = name;
  return true;
}

// Stores the whole file in out, and only on success. With want_size given, a file of any other
// length is refused.
bool read_input(const Command& cmd, const std::string& path, std::string& out,
                std::optional<size_t> want_size) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable(cmd, path, fd)) return false;
  std::string bytes;
  // A file that shrank since it was looked at is taken as it is now.
  const WholeFile r = read_whole(fd.get(), bytes);
  if (r.status != WholeRead::kRead && r.status != WholeRead::kShort) {
    // Running out of memory is reported by status alone, so ENOMEM supplies its text.
    complain(cmd, "%s: cannot read: %s", path.c_str(),
             strerror(r.status == WholeRead::kNoMemory ? ENOMEM : r.error));
    return false;
  }
  if (want_size && bytes.size() != *want_size) {
    complain(cmd, "%s: holds %zu bytes, must be %zu", path.c_str(), bytes.size(), *want_size);
    return false;
  }
  out = std::move(bytes);
  return true;
}

bool read_passphrase_file(const Command& cmd, const std::string& path, Passphrase& out) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable(cmd, path, fd)) return false;
  switch (out.read_from(fd.get())) {
    case Passphrase::FileRead::kRead:
      return true;
    case Passphrase::FileRead::kCannotRead:
      complain(cmd, "%s: cannot read: %s", path.c_str(), strerror(errno));
      return false;
    case Passphrase::FileRead::kTooLong:
      break;
  }
  complain(cmd, "%s: its first line is longer than %zu bytes", path.c_str(), Passphrase::kMax);
  return false;
}

bool read_key(const Command& cmd, const std::string& path, const Passphrase& pass,
              ossl::Pkey& out) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable(cmd, path, fd)) return false;
  PemKey loaded = read_pem_key(fd.get(), path, &pass);
  switch (loaded.status) {
    case KeyLoad::kPrivate:
    case KeyLoad::kPublic:
    case KeyLoad::kNoKey:
      out = std::move(loaded.key);
      return true;
    case KeyLoad::kCannotOpen:
    case KeyLoad::kCannotRead:
      complain(cmd, "%s: cannot read: %s", path.c_str(), strerror(loaded.error));
      return false;
    case KeyLoad::kNoPassphrase:
      complain(cmd, "%s: %s (give --passphrase-file FILE)", path.c_str(), key_load_text(loaded));
      return false;
    default:
      complain(cmd, "%s: %s", path.c_str(), key_load_text(loaded));
      return false;
  }
}

bool parse_address(const Command& cmd, const char* arg, std::optional<uint32_t>& out) {
  uint64_t v = 0;
  if (!parse_number(cmd, "--address", arg, Image::kFlashBase, Image::kFlashBase + Image::kSize - 1,
                    v, true)) {
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// Loads an image in the format load_image_file settles on; plain is handed on inverted. On failure
// img may already have been changed. keep_dropped lets through an image that loaded but whose ok
// flag is false.
bool load_image(const Command& cmd, const std::string& path, bool plain,
                std::optional<uint32_t> address, Image& img, bool keep_dropped) {
  // Open it ourselves first, so that an unreadable file gets our one line.
  {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!readable(cmd, path, fd)) return false;
  }
  const ImageLoad load = load_image_file(img, path, !plain, address);
  const char* const kind = load.kind == ImageKind::kElf   ? "ELF"
                           : load.kind == ImageKind::kHex ? "Intel HEX"
                                                          : "a raw binary";
  const char* const hint = " (a raw binary needs --address ADDR, the flash address of its start)";
  if (!load.loaded || (!keep_dropped && !img.ok)) {
    // No Intel HEX text holds a NUL byte: most likely a raw binary in which a line
    // happened to start with a colon.
    complain(cmd, "%s: cannot load it as %s%s", path.c_str(), kind, load.scan.nul ? hint : "");
    return false;
  }
  // Instead of an empty image: text without a record, or a raw binary.
  if (load.kind == ImageKind::kHex && load.scan.records == 0) {
    complain(cmd, "%s: neither ELF nor Intel HEX%s", path.c_str(), hint);
    return false;
  }
  // high is the end of the data, exclusive, so it may equal Image::kSize but must lie above base.
  if (img.base < 0 || img.high <= img.base || img.high > Image::kSize) {
    complain(cmd, "%s: holds no data in the flash window", path.c_str());
    return false;
  }
  return true;
}

// Returns an owning pointer, which is null after a complaint. Clearing the OpenSSL error queue
// keeps this failure from being taken for that of a later call.
ossl::Ptr<BIGNUM, BN_free> rsa_number(const Command& cmd, const std::string& subject,
                                      const EVP_PKEY* key, const char* param, const char* what) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) {
    ERR_clear_error();
    complain(cmd, "%s: cannot read its %s", subject.c_str(), what);
  }
  return ossl::Ptr<BIGNUM, BN_free>(raw);
}

bool rsa_modulus_fits(const Command& cmd, const std::string& subject, const EVP_PKEY* key) {
  switch (rsa_modulus_refusal(key)) {
    case ModulusRefusal::kFits:
      return true;
    case ModulusRefusal::kNoModulus:
      complain(cmd, "%s: cannot read its modulus", subject.c_str());
      return false;
    case ModulusRefusal::kEven:
      complain(cmd, "%s: its modulus is even, so it is no RSA key", subject.c_str());
      return false;
    case ModulusRefusal::kTooLong:
      complain(cmd, "%s: more than 3072 bits do not fit the header", subject.c_str());
      return false;
  }
  // Reached only by a value that no case names, which counts as a refusal.
  return false;
}

// Decides by what the path names now: a missing or regular file is written through a temporary
// file, a FIFO or device directly, and anything else is refused. After a refusal neither temp_ nor
// direct_ is open, so the caller must test the object before writing.
OutputFile::OutputFile(const Command& cmd, std::string path, bool private_mode)
    : cmd_(cmd), path_(std::move(path)), private_mode_(private_mode) {
  struct stat st {};
  if (lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      create_temp(path_);
    } else {
      complain(cmd_, "%s: cannot create: %s", path_.c_str(), strerror(errno));
    }
    return;
  }
  // A link is followed by the system, so that its rules for links apply; a
  // dangling one is refused rather than creating a file wherever it points.
  const bool link = S_ISLNK(st.st_mode);
  // This stat overwrites st, so for a link the checks below judge its target, not the link itself.
  if (link && stat(path_.c_str(), &st) != 0) {
    complain(cmd_, "%s: cannot write through the link: %s", path_.c_str(), strerror(errno));
    return;
  }
  // A rename would put a regular file in place of the node, for example of /dev/null, so these are
  // opened and written as they are.
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    open_direct(path_);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    complain(cmd_, "%s: cannot create: %s", path_.c_str(), strerror(EISDIR));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    complain(cmd_, "%s: neither a file nor a FIFO or device, so not written", path_.c_str());
    return;
  }
  if (!link) {
    create_temp(path_);
    return;
  }
  // Replaced in the target's own directory, so that the link keeps naming it.
  const std::unique_ptr<char, decltype(&free)> real(realpath(path_.c_str(), nullptr), free);
  if (!real) {
    complain(cmd_, "%s: cannot write through the link: %s", path_.c_str(), strerror(errno));
    return;
  }
  create_temp(real.get());
}

// Opens without O_CREAT or O_TRUNC, since the node must already exist. O_NOCTTY keeps a terminal
// from becoming the controlling one.
void OutputFile::open_direct(const std::string& path) {
  direct_.reset(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!direct_.valid() || fstat(direct_.get(), &st) != 0) {
    // The complaint comes before the reset because closing the descriptor could change errno.
    complain(cmd_, "%s: cannot open: %s", path_.c_str(), strerror(errno));
    direct_.reset();
    return;
  }
  // Swapped for a regular file since it was looked at: written in place it
  // would show partial contents, so it is refused.
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    complain(cmd_, "%s: changed while it was opened, so not written", path_.c_str());
    direct_.reset();
  }
}

void OutputFile::create_temp(const std::string& target) {
  // A path such as "out/" gets here when nothing of that name exists. Messages give path_, the
  // name the user typed, even when target is a resolved link.
  if (target.empty() || target.back() == '/') {
    complain(cmd_, "%s: not a file name", path_.c_str());
    return;
  }
  // No sync: the rename guards against a failed run, not against a crash of the system.
  temp_ = AtomicFile(target, false);
  if (!temp_.valid()) complain(cmd_, "%s: cannot create: %s", path_.c_str(), strerror(errno));
}

OutputFile::~OutputFile() = default;

bool OutputFile::write_all(const uint8_t* data, size_t n) {
  // The leading :: picks the global helper; without it the name would find only this class's own
  // overloads.
  if (::write_all(fd(), data, n)) return true;
  complain(cmd_, "%s: cannot write: %s", path_.c_str(), strerror(errno));
  return false;
}

bool OutputFile::write_all(const std::string& bytes) {
  return write_all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Finishes the output. Until the rename succeeds, a file already at the target keeps its old
// contents. Direct output has no such step, and only its close can still fail.
bool OutputFile::commit() {
  if (temp_.temp_path().empty()) {
    // Written directly: a device or FIFO keeps its own mode.
    if (direct_.close() == 0) return true;
    complain(cmd_, "%s: cannot write: %s", path_.c_str(), strerror(errno));
    return false;
  }
  // Files are made as the shell would make them, unless they hold secrets.
  const mode_t mask = umask(0);
  // The mask can be read only by setting it, so the old value is put back at once.
  umask(mask);
  // With a mask of 022 an ordinary file gets 0666 & ~022 = 0644, while a private one gets 0600
  // whatever the mask.
  const mode_t mode = private_mode_ ? 0600 : (0666 & ~mask);
  // The mode is set while the descriptor is open and before the rename, so the final name never
  // shows the file with other permissions.
  if (fchmod(temp_.fd(), mode) != 0 || !temp_.close()) {
    complain(cmd_, "%s: cannot write: %s", path_.c_str(), strerror(errno));
    return false;
  }
  if (!temp_.rename()) {
    complain(cmd_, "%s: cannot create: %s", path_.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// The memory goes without a destructor call: an Image holds nothing to release.
static_assert(std::is_trivially_destructible_v<Image>);

// Builds the Image inside memory that mem_ owns, so img_ is valid only as long as mem_ is. A
// failed allocation throws, and the pointer is never null after construction.
ImagePtr::ImagePtr() : mem_(sizeof(Image)) {
  if (mem_.data() == nullptr) throw std::bad_alloc();
  img_ = new (mem_.data()) Image;
}

ImagePtr new_image() { return ImagePtr(); }

}  // namespace fwimage
