// fwimage and its key files: keys whose parts do not fit together, signatures
// that do not verify, side files that cannot be written, exponents that style
// 2 cannot hold, and encrypted keys with their pass phrase from a file or,
// once, from the controlling terminal, never from standard input.

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "imagelib/crypto/ossl.h"
#include "tests/e2e/fwimage_e2e.h"
#include "tests/helpers/rsa_ref.h"
#include "tests/ravletsim/ravlet_harness.h"

namespace {

using namespace fwe2e;

const char kPassphrase[] = "fixture pass phrase";

// The fuses and info blocks that --rsa needs.
struct Blocks {
  test::TempDir dir;
  Blocks() {
    test::write_file(dir.file("fuses.bin"), test::counting(0x10, 512, 3));
    test::write_file(dir.file("info.bin"), test::counting(0x80, 512, 7));
  }
  std::string file(const std::string& name) const { return dir.file(name); }
  std::vector<std::string> sign_rsa(const std::string& key, const std::string& out) const {
    return {"sign",    elf_fixture("arm.elf"), out,      "--rsa",         key,
            "--fuses", file("fuses.bin"),      "--info", file("info.bin")};
  }
};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(FwimageKeys, KeysWhosePartsDoNotFitAreRefusedAsTheyLoad) {
  const Blocks in;
  const std::string out = in.file("out.hex");
  for (const char* name : {"rsa2048_d_flipped.pem", "rsa2048_e_even.pem", "rsa2048_e_zero.pem",
                           "rsa2048_e_huge.pem"}) {
    const std::string key = key_fixture(name);
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"sign", in.sign_rsa(key, out)},
             {"key", {"key", key}},
             {"verify", {"verify", elf_fixture("arm.elf"), "--rsa", key, "--hashes", key}},
             {"ravlet store-key", {"ravlet", "store-key", key}},
         }) {
      SCOPED_TRACE(std::string(name) + " " + cmd);
      const Outcome o = fwimage(args);
      EXPECT_TRUE(e2e::exited_with(o, 2)) << o.err;
      EXPECT_EQ(o.out, "");
      expect_one_line(o,
                      "fwimage " + cmd + ": " + key + ": the RSA key's parts do not fit together");
      EXPECT_FALSE(exists(out));
    }
  }
}

// A key that passes every check of its parts, with an exponent above its
// modulus: the signature it makes is checked, found wanting, and nothing is
// written.
TEST(FwimageKeys, ASignatureThatDoesNotVerifyIsStatusOneAndNoOutput) {
  const Blocks in;
  const std::string key = key_fixture("rsa2048_e_over_n.pem");
  const Outcome o =
      fwimage(with(in.sign_rsa(key, in.file("out.hex")), {"--side-files", in.file("side")}));
  EXPECT_TRUE(e2e::exited_with(o, 1)) << o.err;
  EXPECT_EQ(o.err,
            "PublicKey: the signature does not verify with the key's public part\n"
            "key.sign: 0\n"
            "fwimage sign: --rsa: " +
                key + ": the signature was not made\n");
  // The two blocks, nothing else.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(in.dir.path()), {}), 2);
}

TEST(FwimageKeys, SideFilesThatCannotBeWrittenAreStatusTwoAndNoOutput) {
  const Blocks in;
  const std::string out = in.file("out.hex");
  std::filesystem::create_directory(in.file("taken.info"));
  const struct {
    const char* name;
    std::string prefix;
    std::string err;
  } cases[] = {
      {"missing directory", in.file("nodir/x"),
       in.file("nodir/x.hashes") + ": cannot create: No such file or directory"},
      {"a directory where a side file goes", in.file("taken"),
       in.file("taken.info") + ": cannot create: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o =
        fwimage(with(in.sign_rsa(key_fixture("rsa2048.pem"), out), {"--side-files", c.prefix}));
    EXPECT_TRUE(e2e::exited_with(o, 2)) << o.err;
    expect_one_line(o, "fwimage sign: " + c.err);
    EXPECT_FALSE(exists(out));
  }
  // What was there stays; no temporary file is left.
  EXPECT_TRUE(std::filesystem::is_empty(in.file("taken.info")));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(in.dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fuses.bin", "info.bin", "taken.info"}));
}

// A public key file of rsa2048.pem's modulus with the exponent given.
void write_public_key(const std::string& path, const std::string& e_hex) {
  const ossl::Pkey key =
      rsa_ref::public_key(rsa_ref::modulus_hex(key_fixture("rsa2048_pub.pem")), e_hex);
  const ossl::Bio bio(BIO_new_file(path.c_str(), "w"));
  ASSERT_TRUE(key && bio && PEM_write_bio_PUBKEY(bio.get(), key.get()) == 1);
}

// Style 2 holds the exponent in one more uint32_t: exactly, or refused with
// one line and nothing printed. The other styles have no exponent to hold.
TEST(FwimageKeys, StyleTwoPrintsTheExactExponentOrRefusesTheKey) {
  const test::TempDir dir;
  const struct {
    const char* e_hex;
    const char* last;  // the array's last number; null when refused
    int bits;
  } cases[] = {
      {"FFFFFFFF", "4294967295", 32},
      {"100000001", nullptr, 33},
      {"10000000000000001", nullptr, 65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e_hex);
    const std::string pub = dir.file(std::string(c.e_hex) + ".pem");
    write_public_key(pub, c.e_hex);
    const Outcome o = fwimage({"key", pub, "--style", "2"});
    if (c.last != nullptr) {
      EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
      const std::string first = e2e::lines_of(o.out).at(0);
      EXPECT_EQ(first.substr(first.rfind(", ") + 2), std::string(c.last) + "};");
      continue;
    }
    EXPECT_TRUE(e2e::exited_with(o, 2)) << o.err;
    EXPECT_EQ(o.out, "");
    expect_one_line(o, "fwimage key: " + pub + ": --style 2: the public exponent (" +
                           std::to_string(c.bits) + " bits) does not fit its 32-bit word");
    EXPECT_TRUE(e2e::exited_with(fwimage({"key", pub, "--style", "1"}), 0));
  }
}

// --- Pass phrases ------------------------------------------------------------------------------

struct PassFiles {
  test::TempDir dir;
  PassFiles() {
    test::write_file(dir.file("right"), std::string(kPassphrase) + "\n");
    test::write_file(dir.file("no_newline"), std::string(kPassphrase));
    test::write_file(dir.file("two_lines"), std::string(kPassphrase) + "\nsomething else\n");
    test::write_file(dir.file("wrong"), std::string("not the pass phrase\n"));
    test::write_file(dir.file("crlf"), std::string(kPassphrase) + "\r\n");
    test::write_file(dir.file("long"), std::string(1024, 'x') + "\n");
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

// Both encrypted forms, with one pass-phrase file: their keys sign, and the
// image verifies with the public keys.
TEST(FwimagePassphrase, FromAFileSignsWithBothEncryptedForms) {
  const PassFiles pass;
  const Blocks in;
  for (const char* file : {"right", "no_newline", "two_lines"}) {
    SCOPED_TRACE(file);
    const std::string out = in.file(std::string(file) + ".hex");
    const Outcome s = fwimage(
        with(in.sign_rsa(key_fixture("rsa2048_enc.pem"), out),
             {"--ecdsa", key_fixture("p256_a_enc.pem"), "--passphrase-file", pass.file(file)}));
    ASSERT_TRUE(e2e::exited_with(s, 0)) << s.err;
    EXPECT_EQ(s.err, "");
    const Outcome v = fwimage({"verify", out, "--rsa", key_fixture("rsa2048_pub.pem"), "--ecdsa",
                               key_fixture("p256_a_pub.pem"), "--fuses", in.file("fuses.bin"),
                               "--info", in.file("info.bin")});
    EXPECT_TRUE(e2e::exited_with(v, 0)) << v.out << v.err;
  }
  // The other commands that read keys take it as well.
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"key", key_fixture("rsa2048_enc.pem")},
           std::vector<std::string>{"key", key_fixture("p256_a_enc.pem")},
           std::vector<std::string>{"verify", in.file("right.hex"), "--ecdsa",
                                    key_fixture("p256_a_enc.pem")},
       }) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Outcome o = fwimage(with(args, {"--passphrase-file", pass.file("right")}));
    EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.err, "");
  }
  // The same key printed from the plain file and from the encrypted one.
  EXPECT_EQ(
      fwimage({"key", key_fixture("rsa2048_enc.pem"), "--passphrase-file", pass.file("right")}).out,
      fwimage({"key", key_fixture("rsa2048.pem")}).out);
}

TEST(FwimagePassphrase, WrongOrUnreadablePassphraseFilesAreOneLine) {
  const PassFiles pass;
  const Blocks in;
  const std::string out = in.file("out.hex");
  const std::string rsa = key_fixture("rsa2048_enc.pem");
  const std::string p256 = key_fixture("p256_a_enc.pem");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"wrong, PKCS#8", with(in.sign_rsa(rsa, out), {"--passphrase-file", pass.file("wrong")}),
       "fwimage sign: " + rsa + ": wrong passphrase"},
      {"wrong, traditional EC",
       {"sign", elf_fixture("arm.elf"), out, "--ecdsa", p256, "--passphrase-file",
        pass.file("wrong")},
       "fwimage sign: " + p256 + ": wrong passphrase"},
      // Only the newline ends the line, as for openssl -passin file:.
      {"a carriage return is part of it",
       {"open", "--key", p256, "--passphrase-file", pass.file("crlf"), elf_fixture("arm.elf"), out},
       "fwimage open: " + p256 + ": wrong passphrase"},
      {"a line too long",
       {"key", p256, "--passphrase-file", pass.file("long")},
       "fwimage key: " + pass.file("long") + ": its first line is longer than 1023 bytes"},
      {"no such file",
       {"seal", "--to", p256, "--passphrase-file", pass.file("none"), elf_fixture("arm.elf"), out},
       "fwimage seal: " + pass.file("none") + ": cannot open: No such file or directory"},
      {"a directory",
       {"ravlet", "store-key", rsa, "--passphrase-file", pass.dir.path()},
       "fwimage ravlet store-key: " + pass.dir.path() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = fwimage(c.args);
    EXPECT_TRUE(e2e::exited_with(o, 2)) << o.err;
    EXPECT_EQ(o.out, "");
    expect_one_line(o, c.err);
    EXPECT_FALSE(exists(out));
  }
}

// Without a controlling terminal, an encrypted key fails at once with one
// line, also while standard input is a pipe that nobody closes: the pass
// phrase is never read from there.
TEST(FwimagePassphrase, WithoutATerminalItFailsAtOnce) {
  const std::string key = key_fixture("rsa2048_enc.pem");
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  const UniqueFd keep_open(in[1]);
  const UniqueFd stdin_end(in[0]);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  UniqueFd err_read(err[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv = {FWIMAGE_BIN, "key", key};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(err[1]);
  // Read its standard error to the end; a child that waits on its input is
  // stopped by the guard and fails the test.
  std::string said;
  for (;;) {
    pollfd p{err_read.get(), POLLIN, 0};
    if (poll(&p, 1, 60 * 1000) <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "fwimage waits for a pass phrase on its standard input";
      break;
    }
    char buf[512];
    const ssize_t n = read(err_read.get(), buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << said;
  EXPECT_EQ(said, "fwimage key: " + key +
                      ": cannot read its passphrase: no terminal (give --passphrase-file FILE)\n");
}

// At a terminal the pass phrase is asked once per key file, though fwimage
// both checks the key and signs with it; a wrong one is said so.
TEST(FwimagePassphrase, AskedOnceAtTheTerminal) {
  const Blocks in;
  const test::TempDir home;
  const struct {
    const char* name;
    std::string key;
    std::string typed;
    int status;
    std::string err;
  } cases[] = {
      {"RSA, PKCS#8", key_fixture("rsa2048_enc.pem"), kPassphrase, 0, ""},
      {"EC, traditional", key_fixture("p256_a_enc.pem"), kPassphrase, 0, ""},
      {"wrong", key_fixture("p256_a_enc.pem"), "guess", 2,
       "fwimage sign: " + key_fixture("p256_a_enc.pem") + ": wrong passphrase\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool rsa = c.key.find("rsa") != std::string::npos;
    const std::string out = in.file("out.hex");
    const std::vector<std::string> args =
        rsa ? in.sign_rsa(c.key, out)
            : std::vector<std::string>{"sign", elf_fixture("arm.elf"), out, "--ecdsa", c.key};
    const auto run = ravlet_test::run_child(
        [&](std::string& said) {
          const Outcome o = fwimage(args);
          said = o.err;
          return o.exited ? o.code : -1;
        },
        ravlet_test::typing_at("Passphrase for " + c.key + ": ", {c.typed}), home.path());
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.result, c.status) << run.out;
    EXPECT_EQ(run.out, c.err);
    EXPECT_EQ(run.prompts, 1) << run.terminal;
    EXPECT_EQ(exists(out), c.status == 0);
    std::filesystem::remove(out);
  }
}

}  // namespace
