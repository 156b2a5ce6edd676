// fwimage's ravlet commands and RSA signing on the ravlet, run as the built
// program against simulated keys on a umockdev bus.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/fwimage_e2e.h"
#include "tests/ravletsim/ravlet_harness.h"

namespace {

using namespace fwe2e;

// Runs fwimage inside the harness's child, where the simulated bus and the
// terminal for the PIN are; its standard output goes to out, its status is the result.
int run_fwimage(const std::vector<std::string>& args, std::string& out) {
  const Outcome o = fwimage(args);
  out = o.out + o.err;
  return o.exited ? o.code : -1;
}

class FwimageRavlet : public testing::Test {
 protected:
  FwimageRavlet() { std::filesystem::create_directory(home_.file(".tmp")); }
  std::string home() const { return home_.path(); }
  test::TempDir home_;
};

TEST_F(FwimageRavlet, RegisterPrintsTheDigestOfTheAnswer) {
  auto bed = ravlet_test::plug_in({ravlet_test::fixture_key("key_a")});
  ASSERT_TRUE(bed);
  const auto run = ravlet_test::run_child(
      [](std::string& out) {
        return run_fwimage({"ravlet", "register"}, out);
      },
      {}, home());
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.result, 0) << run.out;
  const Bytes answer = bed->register_answer(0);
  ASSERT_GT(answer.size(), 2u);
  EXPECT_EQ(run.out, sha_text(answer) + "\n");
}

// Stores the private key, signs with its public half on the ravlet, and checks the result.
void expect_stored_key_signs(const std::string& home, const std::string& priv,
                             const std::string& pub) {
  const auto store = ravlet_test::run_child(
      [&](std::string& out) {
        return run_fwimage({"ravlet", "store-key", priv}, out);
      },
      {}, home);
  EXPECT_EQ(store.result, 0) << store.out << store.err;
  EXPECT_EQ(store.out, "");

  const test::TempDir dir;
  test::write_file(dir.file("fuses.bin"), test::counting(1, 512));
  test::write_file(dir.file("info.bin"), test::counting(2, 512));
  const auto sign = ravlet_test::run_child(
      [&](std::string& out) {
        return run_fwimage({"sign", elf_fixture("arm.elf"), dir.file("signed.hex"), "--rsa", pub,
                            "--fuses", dir.file("fuses.bin"), "--info", dir.file("info.bin")},
                           out);
      },
      ravlet_test::typing({"123456"}), home);
  EXPECT_EQ(sign.result, 0) << sign.out << sign.err;
  EXPECT_EQ(sign.prompts, 1);
  const Outcome v = fwimage({"verify", dir.file("signed.hex"), "--rsa", pub, "--fuses",
                             dir.file("fuses.bin"), "--info", dir.file("info.bin")});
  EXPECT_TRUE(e2e::exited_with(v, 0)) << v.out << v.err;
}

TEST_F(FwimageRavlet, StoredKeySignsAnImageThatVerifies) {
  auto bed = ravlet_test::plug_in({ravlet_test::fixture_key("key_a")});
  ASSERT_TRUE(bed);
  expect_stored_key_signs(home(), ravlet_test::fixture_path("key_e3.pem"),
                          ravlet_test::fixture_path("key_e3.pub.pem"));
}

// A key from fwimage keygen --e3 is one the ravlet stores, and then signs with.
TEST_F(FwimageRavlet, KeygenE3KeyIsStoredAndSigns) {
  auto bed = ravlet_test::plug_in({ravlet_test::fixture_key("key_a")});
  ASSERT_TRUE(bed);
  const test::TempDir dir;
  const std::string priv = dir.file("e3.pem"), pub = dir.file("e3_pub.pem");
  const Outcome made = fwimage({"keygen", "--rsa", "2048", "--e3", priv});
  ASSERT_TRUE(e2e::exited_with(made, 0)) << made.err;
  shell("openssl pkey -in " + priv + " -pubout -out " + pub);
  expect_stored_key_signs(home(), priv, pub);
}

// A key the ravlet cannot hold is refused before the ravlet is touched, with
// the reason; one it refuses itself says so. Both are status 1.
TEST_F(FwimageRavlet, RefusedKeyIsStatusOne) {
  const std::string key_b = ravlet_test::fixture_path("key_b.pem");
  const std::string key_e3 = ravlet_test::fixture_path("key_e3.pem");
  const struct {
    const char* name;
    std::string key;
    std::vector<ravletsim::Fault> faults;
    std::string said;
    bool touched;
  } cases[] = {
      {"exponent of three bytes",
       key_b,
       {},
       key_b + ": the ravlet stores only keys whose public exponent fits one byte, such as 3 "
               "(make one with: fwimage keygen --rsa 2048 --e3 OUT.pem)",
       false},
      {"refused by the ravlet",
       key_e3,
       {{ravletsim::Misbehaviour::kStatus, "keypart 0", 0x6A80}},
       key_e3 + ": the ravlet refused the key",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ravletsim::KeyConfig config = ravlet_test::fixture_key("key_a");
    config.faults = c.faults;
    auto bed = ravlet_test::plug_in({config});
    ASSERT_TRUE(bed);
    const Bytes before = bed->modulus(0);
    const auto store = ravlet_test::run_child(
        [&](std::string& out) {
          return run_fwimage({"ravlet", "store-key", c.key}, out);
        },
        {}, home());
    EXPECT_EQ(store.result, 1) << store.out;
    EXPECT_EQ(store.out, "fwimage ravlet store-key: " + c.said + "\n");
    EXPECT_EQ(bed->modulus(0), before);
    EXPECT_EQ(bed->log(0).empty(), !c.touched);
  }
}

// Without a ravlet on the bus: one line, status 2, for either command.
TEST_F(FwimageRavlet, NoRavletOnTheBusIsStatusTwo) {
  auto bed = ravlet_test::plug_in({});
  ASSERT_TRUE(bed);
  const std::string priv = ravlet_test::fixture_path("key_e3.pem");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ravlet", "register"},
        std::vector<std::string>{"ravlet", "store-key", priv}}) {
    SCOPED_TRACE(args[1]);
    const auto run = ravlet_test::run_child(
        [&](std::string& out) { return run_fwimage(args, out); }, {}, home());
    EXPECT_EQ(run.result, 2) << run.out;
    EXPECT_EQ(run.out, "fwimage ravlet " + args[1] +
                           ": no ravlet found (vendor 1050, product 0211 or 0200)\n");
  }
  // Signing with a public key alone, before any file is written.
  const test::TempDir dir;
  test::write_file(dir.file("fuses.bin"), test::counting(1, 512));
  test::write_file(dir.file("info.bin"), test::counting(2, 512));
  const std::string pub = ravlet_test::fixture_path("key_a.pub.pem");
  const auto sign = ravlet_test::run_child(
      [&](std::string& out) {
        return run_fwimage({"sign", elf_fixture("arm.elf"), dir.file("signed.hex"), "--rsa", pub,
                            "--fuses", dir.file("fuses.bin"), "--info", dir.file("info.bin"),
                            "--side-files", dir.file("side")},
                           out);
      },
      ravlet_test::typing({"123456"}), home());
  EXPECT_EQ(sign.result, 2) << sign.out;
  EXPECT_EQ(sign.out, "fwimage sign: --rsa: " + pub +
                          ": a public key signs on the ravlet: no ravlet found (vendor 1050, "
                          "product 0211 or 0200)\n");
  EXPECT_EQ(sign.prompts, 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// libusb is loaded only by the commands that look for a ravlet: with a
// broken copy first on the library path, the others start and work, and
// those find no ravlet, as on an empty bus (with the reason under -v).
TEST(FwimageWithoutLibusb, OnlyTheRavletCommandsLookForIt) {
  const test::TempDir lib;
  test::write_file(lib.file("libusb-1.0.so.0"), std::string("not a library\n"));
  const test::EnvAs path("LD_LIBRARY_PATH", lib.path().c_str());
  const test::TempDir dir;
  const Outcome crc = fwimage({"crc", elf_fixture("arm.elf")});
  EXPECT_TRUE(e2e::exited_with(crc, 0)) << crc.err;
  const Outcome converted = fwimage({"convert", elf_fixture("arm.elf"), dir.file("fw.bin")});
  EXPECT_TRUE(e2e::exited_with(converted, 0)) << converted.err;

  const std::string none = "no ravlet found (vendor 1050, product 0211 or 0200)\n";
  const Outcome reg = fwimage({"ravlet", "register"});
  EXPECT_TRUE(e2e::exited_with(reg, 2)) << reg.err;
  EXPECT_EQ(reg.err, "fwimage ravlet register: " + none);
  const Outcome verbose = fwimage({"ravlet", "register", "-v"});
  EXPECT_TRUE(e2e::exited_with(verbose, 2)) << verbose.err;
  EXPECT_EQ(verbose.err.rfind("ravlet: cannot load libusb: ", 0), 0u) << verbose.err;
  EXPECT_NE(verbose.err.find("\nfwimage ravlet register: " + none), std::string::npos)
      << verbose.err;

  test::write_file(dir.file("fuses.bin"), test::counting(1, 512));
  test::write_file(dir.file("info.bin"), test::counting(2, 512));
  const std::string pub = ravlet_test::fixture_path("key_a.pub.pem");
  const Outcome sign =
      fwimage({"sign", elf_fixture("arm.elf"), dir.file("signed.hex"), "--rsa", pub, "--fuses",
               dir.file("fuses.bin"), "--info", dir.file("info.bin")});
  EXPECT_TRUE(e2e::exited_with(sign, 2)) << sign.err;
  EXPECT_EQ(sign.err,
            "fwimage sign: --rsa: " + pub + ": a public key signs on the ravlet: " + none);
}

}  // namespace
