// The one whole-file read, into a string and into prefaulted memory: what
// each outcome leaves in the buffer.

#include "imagelib/sys/whole_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "imagelib/sys/fd.h"
#include "tests/helpers/random_bytes.h"
#include "tests/support/test_util.h"

namespace {

struct Both {
  WholeFile as_string, as_memory;
  std::string string_bytes = "stale";
  std::string memory_bytes;
};

// Reads path (or reads fd -1 for an empty path) both ways.
Both read_both(const std::string& path) {
  Both b;
  for (const bool memory : {false, true}) {
    const UniqueFd fd(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!memory) {
      b.as_string = read_whole(fd.get(), b.string_bytes);
      continue;
    }
    PrefaultedBytes mem;
    b.as_memory = read_whole(fd.get(), mem);
    if (b.as_memory.got > 0) {
      b.memory_bytes.assign(reinterpret_cast<const char*>(mem.data()), b.as_memory.got);
    }
    if (b.as_memory.status == WholeRead::kRead) {
      EXPECT_EQ(mem.size(), b.as_memory.size);
    }
  }
  EXPECT_EQ(b.as_string.status, b.as_memory.status);
  EXPECT_EQ(b.as_string.size, b.as_memory.size);
  EXPECT_EQ(b.as_string.got, b.as_memory.got);
  EXPECT_EQ(b.as_string.error, b.as_memory.error);
  return b;
}

TEST(ReadWhole, AFileWhole) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{70000}}) {
    SCOPED_TRACE(n);
    const std::string contents = test::random_string(n, 21);
    const test::TempFile f(contents);
    const Both b = read_both(f.path());
    EXPECT_EQ(b.as_string.status, WholeRead::kRead);
    EXPECT_EQ(b.as_string.size, n);
    EXPECT_EQ(b.string_bytes, contents);
    EXPECT_EQ(b.memory_bytes, contents);
  }
}

// A failed read is no end of the file: the status says so, and the buffer
// holds what came (nothing here).
// A pipe and a /proc file have no size to go by: they are read to their end.
TEST(ReadWhole, APipeOrAProcFileIsReadToItsEnd) {
  const test::Bytes bytes = test::random_bytes(200 * 1024 + 7, 3);
  const std::string sent(bytes.begin(), bytes.end());
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  UniqueFd read_end(p[0]);
  std::thread writer([&] {
    UniqueFd write_end(p[1]);
    EXPECT_TRUE(write_all(write_end.get(), sent.data(), sent.size()));
  });
  std::string got;
  const WholeFile r = read_whole(read_end.get(), got);
  writer.join();
  EXPECT_EQ(r.status, WholeRead::kRead);
  EXPECT_EQ(got, sent);

  const UniqueFd maps(open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(maps.valid());
  std::string text;
  EXPECT_EQ(read_whole(maps.get(), text).status, WholeRead::kRead);
  EXPECT_NE(text.find("whole_file_test"), std::string::npos);
}

TEST(ReadWhole, ADirectoryIsAFailedRead) {
  const test::TempDir dir;
  struct stat st {};
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  const Both b = read_both(dir.path());
  EXPECT_EQ(b.as_string.status, WholeRead::kCannotRead);
  EXPECT_EQ(b.as_string.error, EISDIR);
  EXPECT_EQ(b.as_string.size, static_cast<size_t>(st.st_size));
  EXPECT_EQ(b.string_bytes, "");
}

TEST(ReadWhole, NoStatLeavesTheBufferAlone) {
  const Both b = read_both("");
  EXPECT_EQ(b.as_string.status, WholeRead::kCannotStat);
  EXPECT_EQ(b.as_string.error, EBADF);
  EXPECT_EQ(b.string_bytes, "stale");
}

// sysfs gives its attributes a size of a page, whatever they hold.
TEST(ReadWhole, AFileShorterThanItsSize) {
  const char* path = "/sys/kernel/uevent_seqnum";
  struct stat st {};
  if (stat(path, &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no sysfs attribute here";
  const Both b = read_both(path);
  EXPECT_EQ(b.as_string.status, WholeRead::kShort);
  EXPECT_EQ(b.as_string.size, 4096u);
  EXPECT_GT(b.as_string.got, 0u);
  EXPECT_LT(b.as_string.got, 4096u);
  EXPECT_EQ(b.string_bytes.size(), b.as_string.got);
  EXPECT_EQ(b.string_bytes.back(), '\n');
}

}  // namespace
