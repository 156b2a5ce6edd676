// Key files read once: what each kind of file loads as, pass phrases given or
// missing, the size limit, and the first line of a pass-phrase file.

#include "imagelib/crypto/key_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "imagelib/crypto/passphrase.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/sys/fd.h"
#include "tests/support/test_util.h"

namespace {

using test::TempDir;
using test::write_file;

// The encrypted fixtures open with this pass phrase, so it can change only together with those
// files; the pass-phrase file cases below reuse it merely as sample text.
const std::string kRight = "fixture pass phrase";

std::string key_file(const std::string& name) { return FIXTURES_DIR "/keys/" + name; }

void give(Passphrase& p, const std::string& text) {
  EXPECT_TRUE(p.set(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(KeyFile, WhatEachFileLoadsAs) {
  const TempDir dir;
  // The two sizes pin the limit as inclusive: 1048576 bytes are still searched for a key and end
  // as kNoKey, one byte more is refused as kTooLarge.
  write_file(dir.file("junk"), std::string(1 << 20, 'k'));
  write_file(dir.file("too_large"), std::string((1 << 20) + 1, 'k'));
  Passphrase right, wrong;
  give(right, kRight);
  give(wrong, "guess");
  const struct {
    std::string path;
    // Null where the file can be loaded or refused without a pass phrase; each encrypted fixture
    // gets one here, so no case has to ask at a terminal.
    const Passphrase* pass;
    KeyLoad status;
    const char* text;
  } cases[] = {
      {key_file("rsa2048.pem"), nullptr, KeyLoad::kPrivate, "loaded"},
      {key_file("p256_a_pub.pem"), nullptr, KeyLoad::kPublic, "loaded"},
      {key_file("rsa2048_enc.pem"), &right, KeyLoad::kPrivate, "loaded"},
      {key_file("p256_a_enc.pem"), &right, KeyLoad::kPrivate, "loaded"},
      {key_file("rsa2048_enc.pem"), &wrong, KeyLoad::kWrongPassphrase, "wrong passphrase"},
      {key_file("p256_a_enc.pem"), &wrong, KeyLoad::kWrongPassphrase, "wrong passphrase"},
      // A pass phrase given for a key that needs none is not used.
      {key_file("rsa2048.pem"), &wrong, KeyLoad::kPrivate, "loaded"},
      {key_file("rsa2048_d_flipped.pem"), nullptr, KeyLoad::kInconsistent,
       "the RSA key's parts do not fit together"},
      {key_file("rsa2048_e_over_n.pem"), nullptr, KeyLoad::kPrivate, "loaded"},
      {key_file("make_keys.sh"), nullptr, KeyLoad::kNoKey, "no PEM key"},
      {dir.file("junk"), nullptr, KeyLoad::kNoKey, "no PEM key"},
      {dir.file("too_large"), nullptr, KeyLoad::kTooLarge, "too large for a key file"},
      {dir.file("missing"), nullptr, KeyLoad::kCannotOpen, "cannot open"},
      {dir.path(), nullptr, KeyLoad::kCannotRead, "cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const PemKey loaded = load_pem_key_file(c.path, c.pass);
    EXPECT_EQ(loaded.status, c.status);
    // key_load_text takes the whole result, not just the status, since its text for a missing pass
    // phrase also tells how the prompt failed.
    EXPECT_STREQ(key_load_text(loaded), c.text);
    // A key may come back with these two statuses alone; a wrong pass phrase or an inconsistent
    // key must leave the pointer null.
    const bool has_key = c.status == KeyLoad::kPrivate || c.status == KeyLoad::kPublic;
    EXPECT_EQ(loaded.key != nullptr, has_key);
  }
}

// Without a controlling terminal the loader, and PublicKey on it, fail at
// once; standard input, here a pipe that stays open, is never read.
TEST(KeyFile, WithoutATerminalThereIsNoPassphrase) {
  int in[2], report[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(report), 0);
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // A new session starts without a controlling terminal, so there is nothing for the prompt to
    // open.
    setsid();
    dup2(in[0], 0);
    const PemKey loaded = load_pem_key_file(key_file("rsa2048_enc.pem"));
    const bool none = loaded.status == KeyLoad::kNoPassphrase &&
                      loaded.prompt == tty::LineRead::kNoTerminal &&
                      strcmp(key_load_text(loaded), "cannot read its passphrase: no terminal") == 0;
    const bool refused = !PublicKey(key_file("rsa2048_enc.pem")).ok();
    const char answer[2] = {none ? 'y' : 'n', refused ? 'y' : 'n'};
    // _exit keeps the child from returning into the test runner and from running the parent's exit
    // handlers.
    _exit(write(report[1], answer, 2) == 2 ? 0 : 1);
  }
  // Once the parent's copy of the write end is closed, a child that dies without answering gives
  // end of file here instead of a wait without end.
  close(report[1]);
  char answer[2] = {};
  size_t got = 0;
  EXPECT_TRUE(read_up_to(report[0], answer, 2, got));
  int status = 0;
  waitpid(child, &status, 0);
  // The input pipe stays open until the child is gone: a loader that read it would find neither
  // bytes nor end of file and hang.
  close(in[0]);
  close(in[1]);
  close(report[0]);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(answer[0], 'y') << "the loader's status";
  EXPECT_EQ(answer[1], 'y') << "PublicKey";
}

TEST(Passphrase, FromTheFirstLineOfAFile) {
  const TempDir dir;
  const struct {
    const char* name;
    std::string content;
    Passphrase::FileRead read;
    std::string held;
  } cases[] = {
      {"a line", kRight + "\n", Passphrase::FileRead::kRead, kRight},
      {"no newline", kRight, Passphrase::FileRead::kRead, kRight},
      {"more lines", kRight + "\nnext\n", Passphrase::FileRead::kRead, kRight},
      {"a carriage return stays", kRight + "\r\n", Passphrase::FileRead::kRead, kRight + "\r"},
      {"empty", "", Passphrase::FileRead::kRead, ""},
      {"the longest", std::string(Passphrase::kMax, 'x') + "\n", Passphrase::FileRead::kRead,
       std::string(Passphrase::kMax, 'x')},
      {"the longest, then the end", std::string(Passphrase::kMax, 'x'), Passphrase::FileRead::kRead,
       std::string(Passphrase::kMax, 'x')},
      {"one byte too long", std::string(Passphrase::kMax + 1, 'x') + "\n",
       Passphrase::FileRead::kTooLong, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("pass"), c.content);
    const UniqueFd fd(open(dir.file("pass").c_str(), O_RDONLY));
    Passphrase p;
    EXPECT_EQ(p.read_from(fd.get()), c.read);
    // held() tells an empty pass phrase from none: the empty file counts as held with size 0,
    // while the too-long line leaves size 0 and nothing held, so no cut-off prefix survives.
    EXPECT_EQ(p.held(), c.read == Passphrase::FileRead::kRead);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.bytes()), p.size()), c.held);
  }
  // A directory cannot be read.
  const UniqueFd fd(open(dir.path().c_str(), O_RDONLY));
  Passphrase p;
  // Opening a directory read-only succeeds; it is the read that fails, which is what brings out
  // kCannotRead here.
  EXPECT_EQ(p.read_from(fd.get()), Passphrase::FileRead::kCannotRead);
  EXPECT_FALSE(p.held());
}

}  // namespace
