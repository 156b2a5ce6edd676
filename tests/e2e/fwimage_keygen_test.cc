// fwimage keygen: each kind of key as the openssl command reads it, a file
// only its owner can read whatever the umask, keys that fwimage sign takes,
// and no key at all when OpenSSL cannot make one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/fwimage_e2e.h"

namespace {

using namespace fwe2e;

// One row of the table that both the signing test and the null-provider test walk, so a new kind
// added to it is covered by the two of them.
struct Kind {
  const char* name;
  // Joined with plain spaces into a shell command in one test and passed as separate arguments in
  // another, so a value must hold no spaces or characters special to the shell.
  std::vector<std::string> args;
  std::vector<std::string> text;  // lines of `openssl pkey -text` that say what it is
  // Chooses the flag for sign and verify, and whether the fuses and info blocks go along.
  bool rsa;
};

const Kind kKinds[] = {
    {"RSA-2048",
     {"--rsa", "2048"},
     {"Private-Key: (2048 bit, 2 primes)", "publicExponent: 65537 (0x10001)"},
     true},
    {"RSA-3072",
     {"--rsa", "3072"},
     {"Private-Key: (3072 bit, 2 primes)", "publicExponent: 65537 (0x10001)"},
     true},
    {"RSA-2048 for the ravlet",
     {"--rsa", "2048", "--e3"},
     {"Private-Key: (2048 bit, 2 primes)", "publicExponent: 3 (0x3)"},
     true},
    {"P-256", {"--ecdsa"}, {"Private-Key: (256 bit)", "ASN1 OID: prime256v1"}, false},
};

// The mask keeps the permission bits with setuid, setgid and sticky and drops the file type:
// 0100600 gives 0600. When stat fails, st is still all zeros, so the result is 0 and a caller's
// comparison with 0600 fails too.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FwimageKeygen, EachKindIsWhatOpensslSeesAndSigns) {
  const test::TempDir dir;
  test::write_file(dir.file("fuses.bin"), test::counting(0x10, 512, 3));
  test::write_file(dir.file("info.bin"), test::counting(0x80, 512, 7));
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string key = dir.file("key.pem");
    // An existing file that others may read: the new key replaces it, and the
    // mode is the key's own, also with nothing masked by the umask.
    test::write_file(key, std::string("old\n"));
    // Set outright, because the mode write_file leaves may depend on the umask the test was
    // started with.
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    // The umask changes only in the child shell, not in the test process. With nothing masked, a
    // file created with 0666 would show up as 0666 instead of being trimmed to something tighter.
    // Through exec, the status checked below is that of fwimage itself.
    std::string command = "umask 0 && exec " + std::string(FWIMAGE_BIN) + " keygen";
    for (const std::string& a : k.args) command += " " + a;
    const Outcome o = e2e::run({"/bin/sh", "-c", command + " " + key});
    ASSERT_TRUE(e2e::exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(mode_of(key), 0600u);

    EXPECT_EQ(shell("openssl pkey -in " + key + " -check -noout"), "Key is valid\n");
    const std::vector<std::string> text =
        e2e::lines_of(shell("openssl pkey -in " + key + " -noout -text"));
    // Whole lines are compared, wherever they stand in the output, so "Private-Key: (2048 bit, 2
    // primes)" cannot match as part of a longer line.
    for (const std::string& line : k.text) {
      EXPECT_NE(std::find(text.begin(), text.end(), line), text.end()) << line;
    }

    // fwimage sign takes it, and the signature verifies with its public half.
    shell("openssl pkey -in " + key + " -pubout -out " + dir.file("pub.pem"));
    // signed.hex is written anew for each kind, and sign has to run before verify, which reads it.
    std::vector<std::string> sign = {"sign", elf_fixture("arm.elf"), dir.file("signed.hex")};
    std::vector<std::string> verify = {"verify", dir.file("signed.hex")};
    const std::vector<std::string> blocks = {"--fuses", dir.file("fuses.bin"), "--info",
                                             dir.file("info.bin")};
    // The same flag takes the private key when signing and the public half when verifying.
    sign.insert(sign.end(), {k.rsa ? "--rsa" : "--ecdsa", key});
    verify.insert(verify.end(), {k.rsa ? "--rsa" : "--ecdsa", dir.file("pub.pem")});
    if (k.rsa) {
      sign.insert(sign.end(), blocks.begin(), blocks.end());
      verify.insert(verify.end(), blocks.begin(), blocks.end());
    }
    const Outcome s = fwimage(sign);
    ASSERT_TRUE(e2e::exited_with(s, 0)) << s.err;
    const Outcome v = fwimage(verify);
    EXPECT_TRUE(e2e::exited_with(v, 0)) << v.out << v.err;
  }
}

// Two runs never make the same key.
TEST(FwimageKeygen, EveryKeyIsNew) {
  const test::TempDir dir;
  for (const std::vector<std::string>& kind :
       {std::vector<std::string>{"--ecdsa"}, std::vector<std::string>{"--rsa", "2048", "--e3"}}) {
    SCOPED_TRACE(kind[0]);
    // Here the output path comes before the options, while the other tests put it last, so both
    // orders are exercised.
    std::vector<std::string> a = {"keygen", dir.file("a.pem")}, b = {"keygen", dir.file("b.pem")};
    a.insert(a.end(), kind.begin(), kind.end());
    b.insert(b.end(), kind.begin(), kind.end());
    ASSERT_TRUE(e2e::exited_with(fwimage(a), 0));
    ASSERT_TRUE(e2e::exited_with(fwimage(b), 0));
    EXPECT_NE(test::read_file(dir.file("a.pem")), test::read_file(dir.file("b.pem")));
  }
}

// The file is created 0600 and never given another mode: it is private from
// its first byte, not only once it is complete.
TEST(FwimageKeygen, NeverReadableByOthersWhileWritten) {
  // Tracing needs ptrace, which a container may deny; the test is then skipped, not failed.
  if (!test::strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  const test::TempDir dir;
  const std::string trace = dir.file("trace");
  const Outcome o = e2e::run({"/bin/sh", "-c",
                              // LeakSanitizer cannot run under ptrace.
                              "umask 0 && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
                              "detect_leaks=0\" exec strace -qq -o " +
                                  trace + " -e trace=openat,open,creat,fchmod,chmod,fchmodat " +
                                  FWIMAGE_BIN + " keygen --ecdsa " + dir.file("key.pem")});
  ASSERT_TRUE(e2e::exited_with(o, 0)) << o.err;
  int created = 0;
  for (const std::string& call : e2e::lines_of(test::read_text(trace))) {
    // Keeps calls that name something in the temporary directory, which drops the loader's opening
    // of libraries. fchmod has only a descriptor and no path to match, so it is kept by its name
    // at the start of the line; fchmodat does not match that prefix and must name the directory.
    if (call.find(dir.path()) == std::string::npos && call.rfind("fchmod(", 0) != 0) continue;
    // strace prints the mode as the last argument of an open that creates, as in
    // "O_WRONLY|O_CREAT, 0600) = 3". The search for ", 0600)" relies on that form.
    if (call.find("O_CREAT") != std::string::npos) {
      ++created;
      EXPECT_NE(call.find(", 0600)"), std::string::npos) << call;
    }
    // The substring covers chmod, fchmod and fchmodat alike.
    if (call.find("chmod") != std::string::npos) {
      EXPECT_NE(call.find(", 0600)"), std::string::npos) << call;
    }
  }
  // Zero would mean that the loop had checked no creation at all, and two that another file was
  // created in the directory, perhaps holding key bytes.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(mode_of(dir.file("key.pem")), 0600u);
}

TEST(FwimageKeygen, RefusalsAreOneLineAndMakeNoFile) {
  const test::TempDir dir;
  const std::string out = dir.file("key.pem");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // What follows "fwimage keygen: " on standard error.
    std::string line;
  };
  // Sizes fail in two ways: 1024 lies outside 2048 to 3072 and gets the range message, while 2560
  // lies inside it but is neither of the two sizes, and gets its own.
  const Case cases[] = {
      {"no kind", {out}, "give --rsa BITS or --ecdsa, one of them (see fwimage keygen --help)"},
      {"both kinds",
       {"--rsa", "2048", "--ecdsa", out},
       "give --rsa BITS or --ecdsa, one of them (see fwimage keygen --help)"},
      {"too few bits", {"--rsa", "1024", out}, "--rsa: '1024' is not a number from 2048 to 3072"},
      {"between the sizes", {"--rsa", "2560", out}, "--rsa: 2560 bits: give 2048 or 3072"},
      {"bits no number", {"--rsa", "big", out}, "--rsa: 'big' is not a number from 2048 to 3072"},
      {"e3 alone", {"--e3", out}, "--e3 goes with --rsa (see fwimage keygen --help)"},
      {"e3 with a P-256 key",
       {"--ecdsa", "--e3", out},
       "--e3 goes with --rsa (see fwimage keygen --help)"},
      {"e3 with 3072 bits",
       {"--rsa", "3072", "--e3", out},
       "--e3 makes a key for the ravlet, which stores 2048 bits (see fwimage keygen --help)"},
      {"no output", {"--ecdsa"}, "missing operand (see fwimage keygen --help)"},
      {"an output directory that is missing",
       {"--ecdsa", dir.file("no/key.pem")},
       dir.file("no/key.pem") + ": cannot create: No such file or directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = {"keygen"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const Outcome o = fwimage(args);
    EXPECT_TRUE(e2e::exited_with(o, 2)) << o.err;
    EXPECT_EQ(o.out, "");
    expect_one_line(o, "fwimage keygen: " + k.line);
    // Looking at the whole directory also catches a temporary file under another name. The cases
    // share the directory, so something left by one makes the later ones fail as well.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// With OpenSSL's null provider as the only one no key can be made: status 2,
// one line, and no file rather than a weak or empty key.
TEST(FwimageKeygen, NoKeyWithoutAProvider) {
  const test::TempDir dir;
  // Activating a provider in the configuration keeps OpenSSL from loading its default one by
  // itself, which leaves only null, and that offers no algorithms.
  test::write_file(dir.file("null.cnf"),
                   std::string("openssl_conf = init\n[init]\nproviders = providers\n"
                               "[providers]\nnull = null\n[null]\nactivate = 1\n"));
  // Set in the test's own environment for the child processes to inherit. The outcomes are
  // collected first and checked after unsetenv, so the variable is in force only for these runs.
  setenv("OPENSSL_CONF", dir.file("null.cnf").c_str(), 1);
  std::vector<Outcome> runs;
  for (const Kind& k : kKinds) {
    std::vector<std::string> args = {"keygen"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    args.push_back(dir.file("key.pem"));
    runs.push_back(fwimage(args));
  }
  unsetenv("OPENSSL_CONF");
  for (const Outcome& o : runs) {
    EXPECT_TRUE(e2e::exited_with(o, 2)) << o.err;
    expect_one_line(
        o, "fwimage keygen: " + dir.file("key.pem") + ": the key was not made: OpenSSL failed");
  }
  // One look after the runs is enough, as they share the output path and nothing here removes a
  // file between them.
  EXPECT_FALSE(exists(dir.file("key.pem")));
}

}  // namespace
