// The one atomic output file: the name shows the old file or the whole new
// one, never a part, and nothing of the temporary file stays behind.

#include "imagelib/sys/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

TEST(AtomicFile, ReplacesTheNameWholeOnlyAtTheRename) {
  for (const bool sync : {false, true}) {
    for (const bool existed : {false, true}) {
      SCOPED_TRACE(testing::Message() << "sync " << sync << ", existed " << existed);
      const test::TempDir dir;
      const std::string target = dir.file("out.bin");
      if (existed) test::write_file(target, std::string("old"));
      AtomicFile f(target, sync);
      ASSERT_TRUE(f.valid());
      // Beside the target, hidden, and private while it is written.
      EXPECT_EQ(fs::path(f.temp_path()).parent_path(), fs::path(dir.path()));
      EXPECT_EQ(fs::path(f.temp_path()).filename().string().rfind(".out.bin.", 0), 0u);
      struct stat st {};
      ASSERT_EQ(stat(f.temp_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_TRUE(write_all(f.fd(), std::string("new contents")));
      EXPECT_EQ(fs::exists(target), existed);
      if (existed) {
        EXPECT_EQ(test::read_text(target), "old");
      }
      ASSERT_TRUE(f.close());
      EXPECT_FALSE(f.valid());
      ASSERT_TRUE(f.rename());
      EXPECT_EQ(test::read_text(target), "new contents");
      EXPECT_EQ(f.temp_path(), "");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
    }
  }
}

TEST(AtomicFile, DroppedBeforeTheRenameLeavesTheOldFile) {
  const test::TempDir dir;
  const std::string target = dir.file("out.bin");
  test::write_file(target, std::string("old"));
  {
    AtomicFile f(target, false);
    ASSERT_TRUE(write_all(f.fd(), std::string("partial")));
  }
  EXPECT_EQ(test::read_text(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
}

// A rename that fails keeps the temporary file until it is discarded, with
// the reason in errno.
TEST(AtomicFile, AFailedRenameSaysWhyAndCleansUp) {
  const test::TempDir dir;
  const std::string target = dir.file("taken");
  AtomicFile f(target, true);
  ASSERT_TRUE(f.valid());
  fs::create_directory(target);
  test::write_file(target + "/x", std::string("x"));
  ASSERT_TRUE(f.close());
  errno = 0;
  EXPECT_FALSE(f.rename());
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(fs::exists(f.temp_path()));
  f.discard();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicFile, NoPlaceForTheTemporaryFile) {
  const test::TempDir dir;
  errno = 0;
  const AtomicFile f(dir.file("missing/out.bin"), false);
  EXPECT_FALSE(f.valid());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(f.temp_path(), "");
}

// Moved, the file keeps one owner: only that one removes it.
TEST(AtomicFile, MovedTheNewOwnerCommits) {
  const test::TempDir dir;
  const std::string target = dir.file("out.bin");
  AtomicFile first(target, false);
  AtomicFile second = std::move(first);
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(first.temp_path(), "");
  ASSERT_TRUE(write_all(second.fd(), std::string("moved")));
  first = AtomicFile();
  ASSERT_TRUE(second.commit());
  EXPECT_EQ(test::read_text(target), "moved");
}

}  // namespace
