// fwimage with keys on PKCS#11 tokens (SoftHSM in a directory of the test's
// own): images signed with pkcs11: URIs verify with the openssl command
// against the public keys the token exports and with fwimage verify, an
// imported key signs byte for byte as its PEM file, the PIN comes from the
// URI, a file or the terminal, every refusal is one line with status 2 and
// no output file, and a failing token leaves no image.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/fwimage_e2e.h"
#include "tests/helpers/test_tokens.h"

namespace {

using namespace fwe2e;

const std::string kExtract = std::string(FIXTURES_DIR) + "/fwimage/extract_signature.py";
const std::string kPinQuery = std::string("pin-value=") + softhsm::kPin;

std::string token_uri(const std::string& object, const std::string& query = kPinQuery,
                      const std::string& module = softhsm::kModule) {
  return softhsm::uri("fw", object, query, module);
}

std::string faulty_uri(const std::string& object) {
  return token_uri(object, kPinQuery, FAULTY_P11_MODULE);
}

const char kRsaLines[] =
    "key_modulus: ok\nkey_n0inv: ok\nimg_hash_word: ok\nfuses_hash_word: ok\n"
    "info_hash_word: ok\nrsa_signature: ok\n";
const char kEcdsaLines[] = "ecdsa_type: ok\necdsa_signature: ok\n";

class FwimagePkcs11 : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_tokens::tokens().ready) << "cannot make the SoftHSM tokens";
    test::write_file(file("fuses.bin"), test::counting(0x10, 512, 3));
    test::write_file(file("info.bin"), test::counting(0x80, 512, 7));
    setenv("FAULTY_P11_LOG", file("calls.log").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FAULTY_P11_FAULT");
    unsetenv("FAULTY_P11_LOG");
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  // fwimage sign of the ARM fixture into OUT with the options given.
  std::vector<std::string> sign_args(const std::string& out, std::vector<std::string> keys) const {
    std::vector<std::string> args = {"sign", elf_fixture("arm.elf"), file(out)};
    args.insert(args.end(), keys.begin(), keys.end());
    return args;
  }
  std::vector<std::string> rsa(const std::string& key) const {
    return {"--rsa", key, "--fuses", file("fuses.bin"), "--info", file("info.bin")};
  }

  // The token's own public key with the id, as PEM.
  std::string exported(const std::string& id) const {
    const std::string pem = file("pub" + id + ".pem");
    EXPECT_TRUE(test_tokens::tokens().hsm.export_public("fw", id, pem));
    return pem;
  }

  size_t logins() const {
    const std::string log = exists(file("calls.log")) ? test::read_text(file("calls.log")) : "";
    size_t n = 0;
    for (size_t at = log.find("C_Login user"); at != std::string::npos;
         at = log.find("C_Login user", at + 1)) {
      ++n;
    }
    return n;
  }

  test::TempDir dir_;
};

std::string modulus_hex(const std::string& pub) {
  std::string m = shell("openssl rsa -pubin -in " + pub + " -noout -modulus 2>/dev/null");
  m = m.substr(m.find('=') + 1);
  m.pop_back();
  return m;
}

TEST_F(FwimagePkcs11, SignedOnTheTokenVerifiesWithOpensslAndFwimage) {
  const std::string rsa_pub = exported("01");
  const std::string ecdsa_pub = exported("03");
  std::vector<std::string> keys = rsa(faulty_uri("rsa2048"));
  keys.insert(keys.end(), {"--ecdsa", faulty_uri("p256"), "--side-files", file("side")});
  const Outcome s = fwimage(sign_args("signed.hex", keys));
  ASSERT_TRUE(e2e::exited_with(s, 0)) << s.err;
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "");
  // Both keys on one token: one login.
  EXPECT_EQ(logins(), 1u);

  ASSERT_TRUE(e2e::exited_with(fwimage({"convert", file("signed.hex"), file("signed.bin")}), 0));
  shell(kExtract + " rsa " + file("signed.bin") + " " + modulus_hex(rsa_pub) + " " +
        file("rsa.sig"));
  EXPECT_EQ(shell("openssl dgst -sha256 -verify " + rsa_pub + " -signature " + file("rsa.sig") +
                  " " + file("side.hashes")),
            "Verified OK\n");
  shell(kExtract + " ecdsa " + file("signed.bin") + " " + file("ecdsa.der") + " " +
        file("body.bin"));
  EXPECT_EQ(shell("openssl dgst -sha256 -verify " + ecdsa_pub + " -signature " + file("ecdsa.der") +
                  " " + file("body.bin")),
            "Verified OK\n");

  const std::string lines = std::string("image_size: ok\n") + kRsaLines + kEcdsaLines;
  const std::vector<std::string> blocks = {"--fuses", file("fuses.bin"), "--info",
                                           file("info.bin")};
  for (const auto& [rsa_key, ecdsa_key] :
       {std::pair{rsa_pub, ecdsa_pub}, std::pair{token_uri("rsa2048"), token_uri("p256", "")}}) {
    SCOPED_TRACE(rsa_key);
    std::vector<std::string> args = {"verify", file("signed.hex"), "--rsa",
                                     rsa_key,  "--ecdsa",          ecdsa_key};
    args.insert(args.end(), blocks.begin(), blocks.end());
    const Outcome v = fwimage(args);
    EXPECT_TRUE(e2e::exited_with(v, 0)) << v.err;
    EXPECT_EQ(v.out, lines);
  }
}

// PKCS#1 v1.5 is deterministic: the key imported into the token signs the
// image byte for byte as its PEM file does, RSA-3072 included.
TEST_F(FwimagePkcs11, ImportedKeySignsAsItsPemFile) {
  const Outcome token = fwimage(sign_args("token.bin", rsa(token_uri("rsa3072"))));
  ASSERT_TRUE(e2e::exited_with(token, 0)) << token.err;
  const Outcome pem = fwimage(sign_args("pem.bin", rsa(test_tokens::key_fixture("rsa3072.pem"))));
  ASSERT_TRUE(e2e::exited_with(pem, 0)) << pem.err;
  EXPECT_EQ(test::read_file(file("token.bin")), test::read_file(file("pem.bin")));
}

// fwimage key prints a key on the token as it prints the key's PEM file.
TEST_F(FwimagePkcs11, KeyPrintsTheTokensKeyAsItsFile) {
  const struct {
    std::string uri;
    std::string pem;
    std::vector<std::string> options;
  } cases[] = {
      {token_uri("rsa3072", ""), test_tokens::key_fixture("rsa3072_pub.pem"), {"--style", "2"}},
      {token_uri("certified", ""), test_tokens::key_fixture("rsa2048_pub.pem"), {}},
      {token_uri("p256", ""), exported("03"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    std::vector<std::string> by_uri = {"key", c.uri}, by_file = {"key", c.pem};
    by_uri.insert(by_uri.end(), c.options.begin(), c.options.end());
    by_file.insert(by_file.end(), c.options.begin(), c.options.end());
    const Outcome u = fwimage(by_uri), f = fwimage(by_file);
    ASSERT_TRUE(e2e::exited_with(u, 0)) << u.err;
    EXPECT_EQ(u.err, "");
    EXPECT_EQ(u.out, f.out);
  }
}

TEST_F(FwimagePkcs11, TokensListsTokensKeysAndTheirUris) {
  // The modules registered with p11-kit (SoftHSM's among them), and one named by its path.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tokens"},
        std::vector<std::string>{"tokens",
                                 "pkcs11:?module-path=" + std::string(softhsm::kModule)}}) {
    const Outcome o = fwimage(args);
    ASSERT_TRUE(e2e::exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.err, "");
    for (const char* line :
         {"token 'fw': manufacturer 'SoftHSM project', model 'SoftHSM v2', serial '",
          "\n  key 'rsa3072': id 02, RSA 3072 bits\n    uri pkcs11:model=SoftHSM%20v2;",
          "\n  key 'p256': id 03, EC P-256\n", "\n  key 'p384': id 07, EC secp384r1\n",
          "\n  certificate 'certified': id 08, RSA 2048 bits\n", "token 'spare': "}) {
      EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
    }
  }
  // A listed URI signs as it is.
  const Outcome list = fwimage({"tokens", "pkcs11:token=fw;object=rsa3072"});
  ASSERT_TRUE(e2e::exited_with(list, 0)) << list.err;
  const std::vector<std::string> lines = e2e::lines_of(list.out);
  ASSERT_EQ(lines.size(), 4u) << list.out;
  const std::string uri = lines[3].substr(lines[3].find("pkcs11:"));
  EXPECT_EQ(uri.find("pin"), std::string::npos);
  EXPECT_TRUE(e2e::exited_with(fwimage(sign_args("listed.bin", rsa(uri + "?" + kPinQuery))), 0));

  const Outcome none = fwimage({"tokens", "pkcs11:token=none"});
  EXPECT_TRUE(e2e::exited_with(none, 1));
  expect_one_line(none, "fwimage tokens: pkcs11:token=none: no token matches");
  EXPECT_EQ(none.out, "");
}

// Runs fwimage in a session of its own: with a pseudo-terminal as its
// controlling terminal, on which `typed` is typed once `prompt` shows, or
// with no terminal at all when prompt is empty.
struct TerminalRun {
  Outcome outcome;
  std::string shown;  // what the terminal showed
};

TerminalRun run_in_session(const std::vector<std::string>& args, const std::string& prompt,
                           const std::string& typed, const test::TempDir& dir) {
  TerminalRun run;
  const int master = prompt.empty() ? -1 : posix_openpt(O_RDWR | O_NOCTTY);
  const std::string slave =
      master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : "";
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (!slave.empty()) {
      const int tty = open(slave.c_str(), O_RDWR);
      if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(120);
    }
    const int null = open("/dev/null", O_RDONLY);
    const int out = open(dir.file("session.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(dir.file("session.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    std::string bin = FWIMAGE_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(FWIMAGE_BIN, argv.data());
    _exit(121);
  }
  if (master >= 0) {
    char buf[256];
    bool typed_it = false;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the child is gone and the terminal hung up
      run.shown.append(buf, static_cast<size_t>(n));
      if (!typed_it && run.shown.find(prompt) != std::string::npos) {
        EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        typed_it = true;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (master >= 0) close(master);
  run.outcome.exited = WIFEXITED(status);
  run.outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.outcome.out = test::read_text(dir.file("session.out"));
  run.outcome.err = test::read_text(dir.file("session.err"));
  return run;
}

TEST_F(FwimagePkcs11, PinFromTheTerminalOrAFile) {
  // Asked on the terminal without echo: the PIN is not shown.
  const std::string pin = softhsm::kPin;
  const TerminalRun typed = run_in_session(sign_args("typed.bin", rsa(token_uri("rsa2048", ""))),
                                           "PIN for token 'fw': ", pin + "\n", dir_);
  EXPECT_TRUE(e2e::exited_with(typed.outcome, 0)) << typed.outcome.err;
  EXPECT_NE(typed.shown.find("PIN for token 'fw': "), std::string::npos);
  EXPECT_EQ(typed.shown.find(pin), std::string::npos) << typed.shown;
  EXPECT_TRUE(exists(file("typed.bin")));

  // From a file, its final newline dropped, as a path and as a file: URI.
  test::write_file(file("pin.txt"), pin + "\n");
  for (const std::string& source : {file("pin.txt"), "file://" + file("pin.txt")}) {
    const Outcome o =
        fwimage(sign_args("from_file.bin", rsa(token_uri("rsa2048", "pin-source=" + source))));
    EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
  }
}

struct Refusal {
  const char* name;
  std::vector<std::string> keys;  // the key options of fwimage sign
  std::string line;               // the one line on stderr
};

// Each refusal: one line, status 2, no output file; the PIN never shown.
TEST_F(FwimagePkcs11, RefusalsAreOneLineWithStatusTwo) {
  const std::string none = "/nonexistent/libnothing.so";
  const std::string wrong_pin = token_uri("rsa2048", "pin-value=999999");
  const std::string shown_wrong = token_uri("rsa2048", "pin-value=***");
  const std::string locked = faulty_uri("rsa2048");
  const std::string shown_locked = token_uri("rsa2048", "pin-value=***", FAULTY_P11_MODULE);
  const std::string masked = token_uri("", "pin-value=***");
  const auto uri_of = [](const std::string& object) { return token_uri(object, "pin-value=***"); };
  const Refusal cases[] = {
      {"wrong PIN", rsa(wrong_pin),
       "fwimage sign: --rsa: " + shown_wrong + ": token 'fw' refused the PIN: CKR_PIN_INCORRECT"},
      {"locked PIN", rsa(locked),
       "fwimage sign: --rsa: " + shown_locked + ": token 'fw' refused the PIN: CKR_PIN_LOCKED"},
      {"no such token", rsa(softhsm::uri("nothere", "rsa2048")),
       "fwimage sign: --rsa: " + softhsm::uri("nothere", "rsa2048", "pin-value=***") +
           ": no token matches"},
      {"no such object", rsa(token_uri("nothere")),
       "fwimage sign: --rsa: " + uri_of("nothere") + ": no private key matches on token 'fw'"},
      {"RSA-4096", rsa(token_uri("rsa4096")),
       "fwimage sign: --rsa: " + uri_of("rsa4096") +
           ": RSA key of 4096 bits: more than 3072 bits do not fit the header"},
      {"P-384",
       {"--ecdsa", token_uri("p384")},
       "fwimage sign: --ecdsa: " + uri_of("p384") + ": EC key not on P-256 (secp384r1)"},
      {"an EC key for RSA", rsa(token_uri("p256")),
       "fwimage sign: --rsa: " + uri_of("p256") + ": not an RSA key"},
      {"an RSA key for ECDSA",
       {"--ecdsa", token_uri("rsa2048")},
       "fwimage sign: --ecdsa: " + uri_of("rsa2048") + ": not a P-256 key"},
      {"module that cannot be loaded", rsa(token_uri("rsa2048", kPinQuery, none)),
       "fwimage sign: --rsa: " + token_uri("rsa2048", "pin-value=***", none) +
           ": cannot load the PKCS#11 module '" + none + "': couldn't load module: " + none + ": " +
           none + ": cannot open shared object file: No such file or directory"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("FAULTY_P11_FAULT", std::string(c.name) == "locked PIN" ? "pin-locked" : "", 1);
    const Outcome o = fwimage(sign_args("refused.bin", c.keys));
    EXPECT_TRUE(e2e::exited_with(o, 2)) << o.err;
    expect_one_line(o, c.line);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(exists(file("refused.bin")));
    EXPECT_EQ(o.err.find(softhsm::kPin), std::string::npos);
  }

  // Two matches, listed: one line still.
  const Outcome two = fwimage(sign_args("refused.bin", rsa(token_uri("twin"))));
  EXPECT_TRUE(e2e::exited_with(two, 2)) << two.err;
  EXPECT_EQ(two.err.rfind("fwimage sign: --rsa: " + uri_of("twin") +
                              ": 2 private keys match on token 'fw': pkcs11:",
                          0),
            0u)
      << two.err;
  EXPECT_EQ(e2e::lines_of(two.err).size(), 1u);
  EXPECT_FALSE(exists(file("refused.bin")));

  // No PIN in the URI and no terminal to ask on: how to give it.
  const TerminalRun lone =
      run_in_session(sign_args("refused.bin", rsa(token_uri("rsa2048", ""))), "", "", dir_);
  EXPECT_TRUE(e2e::exited_with(lone.outcome, 2)) << lone.outcome.err;
  expect_one_line(lone.outcome, "fwimage sign: --rsa: " + token_uri("rsa2048", "") +
                                    ": no PIN for token 'fw' and no terminal to ask on: give "
                                    "pin-source=FILE in the URI");
  EXPECT_FALSE(exists(file("refused.bin")));
}

// A token that fails while it signs (an error from C_Sign, a signature with
// a bit flipped, removed after the ECDSA signature and before the RSA one)
// leaves no image: status 1, the last line saying so.
TEST_F(FwimagePkcs11, FailingTokenLeavesNoImage) {
  const struct {
    const char* fault;
    std::string option;
  } cases[] = {
      {"sign-error", "--rsa"}, {"sign-error", "--ecdsa"},    {"flip-bit", "--rsa"},
      {"flip-bit", "--ecdsa"}, {"removed-after=1", "--rsa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.option);
    setenv("FAULTY_P11_FAULT", c.fault, 1);
    // ECDSA signs first: the token's removal shows in the RSA signature.
    const bool both = std::string(c.fault).rfind("removed", 0) == 0;
    std::vector<std::string> keys;
    if (both || c.option == "--rsa") keys = rsa(faulty_uri("rsa2048"));
    if (both || c.option == "--ecdsa") keys.insert(keys.end(), {"--ecdsa", faulty_uri("p256")});
    const Outcome o = fwimage(sign_args("failed.bin", keys));
    EXPECT_TRUE(e2e::exited_with(o, 1)) << o.err;
    const std::vector<std::string> lines = e2e::lines_of(o.err);
    ASSERT_FALSE(lines.empty());
    const std::string shown =
        token_uri(c.option == "--rsa" ? "rsa2048" : "p256", "pin-value=***", FAULTY_P11_MODULE);
    EXPECT_EQ(lines.back(),
              "fwimage sign: " + c.option + ": " + shown + ": the signature was not made");
    EXPECT_EQ(lines.front().rfind("pkcs11: key '", 0), 0u) << o.err;
    EXPECT_FALSE(exists(file("failed.bin")));
  }
}

}  // namespace
