// The token cache: where its file lives, and which files it reads and writes.

#include "imagelib/ravlet/ravlet_token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "imagelib/ravlet/ravlet.h"
#include "tests/support/test_util.h"

namespace {

using test::Bytes;
using test::counting;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string passwd_home() {
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(RavletTokenPath, HomeFromTheEnvironmentOrThePasswordDatabase) {
  const uint8_t zeros[32] = {};
  const std::string name = std::string(64, '0') + ".token";
  const struct {
    std::optional<std::string> home;
    std::string dir;
  } cases[] = {
      {"/home/someone", "/home/someone"},
      {"/x", "/x"},
      {std::nullopt, passwd_home()},
      {"", passwd_home()},  // set but empty: no directory to speak of
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)"));
    const test::EnvAs home("HOME", c.home ? c.home->c_str() : nullptr);
    EXPECT_EQ(token_path(zeros), c.dir + "/.tmp/" + name);
  }
}

class RavletTokenFile : public testing::Test {
 protected:
  TempDir dir_;
  const std::string path_ = dir_.file("t.token");
  const Bytes token_ = counting(0x50, 16);
};

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(RavletTokenFile, WrittenWithMode0600AndReadBack) {
  const mode_t old_mask = umask(0);
  EXPECT_EQ(ravlet::write_token(path_, token_.data()), 16);
  umask(old_mask);
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(read_file(path_), token_);
  uint8_t back[16] = {};
  EXPECT_EQ(ravlet::read_token(path_, back), 16);
  EXPECT_EQ(Bytes(back, back + 16), token_);
}

TEST_F(RavletTokenFile, ReplacesAnOlderFileAndItsLooseMode) {
  write_file(path_, counting(0, 40));
  chmod(path_.c_str(), 0644);
  EXPECT_EQ(ravlet::write_token(path_, token_.data()), 16);
  EXPECT_EQ(read_file(path_), token_);
  EXPECT_EQ(mode_of(path_), 0600u);
}

TEST_F(RavletTokenFile, ReadsAtMostSixteenBytes) {
  const struct {
    size_t size;
    int read;
  } cases[] = {{0, 0}, {5, 5}, {15, 15}, {16, 16}, {40, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes contents = counting(1, c.size);
    write_file(path_, contents);
    uint8_t got[16] = {};
    ASSERT_EQ(ravlet::read_token(path_, got), c.read);
    EXPECT_EQ(Bytes(got, got + c.read), test::slice(contents, 0, c.read));
  }
}

TEST_F(RavletTokenFile, NoFileNoToken) {
  uint8_t got[16];
  EXPECT_EQ(ravlet::read_token(path_, got), -1);
  EXPECT_EQ(ravlet::read_token("", got), -1);
  EXPECT_EQ(ravlet::write_token("", token_.data()), -1);
}

// A missing token directory is made, its user's alone whatever the umask; a
// missing home is not, and nothing is made through a link.
TEST_F(RavletTokenFile, MakesAMissingDirectoryOnly) {
  ASSERT_EQ(mkdir(dir_.file("home").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.file("linked").c_str(), 0755), 0);
  // A umask that would leave the directory without write permission.
  const mode_t old_mask = umask(0277);
  const std::string made = dir_.file("home/.tmp");
  EXPECT_EQ(ravlet::write_token(made + "/t.token", token_.data()), 16);
  struct stat st {};
  ASSERT_EQ(lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(made + "/t.token"), Bytes(token_.begin(), token_.end()));

  // No home: nothing is made, not even the home.
  EXPECT_EQ(ravlet::write_token(dir_.file("gone/.tmp/t.token"), token_.data()), -1);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("gone")));

  // A dangling link where the directory would be: its target is not made.
  ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), dir_.file("linked/.tmp").c_str()), 0);
  EXPECT_EQ(ravlet::write_token(dir_.file("linked/.tmp/t.token"), token_.data()), -1);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("elsewhere")));
  umask(old_mask);
}

// A symbolic link, a FIFO or a directory at the path is neither read nor
// written, and nothing blocks on a FIFO without a peer.
TEST_F(RavletTokenFile, OnlyARegularFileIsUsed) {
  const std::string target = dir_.file("target");
  write_file(target, counting(0xA0, 16));
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"symbolic link",
       [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }},
      {"dangling link",
       [&](const std::string& p) {
         ASSERT_EQ(symlink(dir_.file("nowhere").c_str(), p.c_str()), 0);
       }},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.file("odd" + std::to_string(n++));
    c.make(path);
    uint8_t got[16] = {};
    EXPECT_EQ(ravlet::read_token(path, got), -1);
    EXPECT_EQ(ravlet::write_token(path, token_.data()), -1);
    EXPECT_FALSE(access(dir_.file("nowhere").c_str(), F_OK) == 0);
  }
  EXPECT_EQ(read_file(target), counting(0xA0, 16));
}

}  // namespace
