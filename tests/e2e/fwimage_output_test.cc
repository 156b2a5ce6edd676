// fwimage's output paths of every kind, as root and as an unprivileged user: a
// file is replaced whole, a link keeps its place and its target gets the
// bytes, a FIFO or device node is written directly and stays what it was, and
// whatever cannot be written safely is one line and status 2 with nothing
// changed and no temporary file left.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/fwimage_e2e.h"

namespace {

using namespace fwe2e;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;  // nobody and nogroup on Debian

struct PathCase {
  const char* name;
  const char* make_as_root;       // shell commands in the case's directory, before make ("" none)
  const char* make;               // shell commands as the user who runs fwimage
  const char* out;                // the OUT operand, relative to the case's directory
  const char* written;            // where the bytes are read back after success ("" for a device)
  const char* refusal;            // "" when the run succeeds, else the line after "OUT: "
  bool only_root_writes = false;  // refused without privileges, written by root
  bool fifo = false;              // read through OUT while fwimage writes
};

const PathCase kCases[] = {
    {"a new file", "", "", "out.bin", "out.bin", ""},
    {"a regular file", "", "echo old > out.bin", "out.bin", "out.bin", ""},
    {"a missing directory", "", "", "no/out.bin", "", "cannot create: No such file or directory"},
    {"a directory", "", "mkdir out.bin", "out.bin", "", "cannot create: Is a directory"},
    {"a directory without write access", "", "mkdir ro && chmod 555 ro", "ro/out.bin", "ro/out.bin",
     "cannot create: Permission denied", true},
    {"a FIFO", "", "mkfifo out.fifo", "out.fifo", "out.fifo.got", "", false, true},
    {"a device node", "mknod null c 1 3 && chmod 666 null", "", "null", "", ""},
    // Written in place: the directory's write access does not matter.
    {"a device node in a read-only directory",
     "mkdir ro && mknod ro/null c 1 3 && chmod 666 ro/null && chmod 555 ro", "", "ro/null", "", ""},
    {"a device node the user may not open", "mknod locked c 1 3 && chmod 600 locked", "", "locked",
     "", "cannot open: Permission denied", true},
    {"a link to a file in another directory", "",
     "mkdir real && echo old > real/t.bin && ln -s real/t.bin out.bin", "out.bin", "real/t.bin",
     ""},
    // The temporary file is made beside the target, not beside the link.
    {"a link in a read-only directory", "",
     "mkdir ro real && echo old > real/t.bin && ln -s ../real/t.bin ro/out.bin && chmod 555 ro",
     "ro/out.bin", "real/t.bin", ""},
    {"a link to a file in a read-only directory", "",
     "mkdir ro && echo old > ro/t.bin && ln -s ro/t.bin out.bin && chmod 555 ro", "out.bin",
     "ro/t.bin", "cannot create: Permission denied", true},
    {"a link to a link to a file", "", "echo old > t.bin && ln -s t.bin mid && ln -s mid out.bin",
     "out.bin", "t.bin", ""},
    {"a dangling link", "", "ln -s missing.bin out.bin", "out.bin", "",
     "cannot write through the link: No such file or directory"},
    {"a link loop", "", "ln -s b out.bin && ln -s out.bin b", "out.bin", "",
     "cannot write through the link: Too many levels of symbolic links"},
    {"a link to a FIFO", "", "mkfifo f && ln -s f out.bin", "out.bin", "out.bin.got", "", false,
     true},
    {"a link to a device node", "mknod null c 1 3 && chmod 666 null", "ln -s null out.bin",
     "out.bin", "", ""},
    {"a socket", "", "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('out.sock')\"",
     "out.sock", "", "neither a file nor a FIFO or device, so not written"},
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// What a name is, without following it: its type, a link's text, a device's number.
std::string describe(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISCHR(st.st_mode)) {
    return "char device " + std::to_string(major(st.st_rdev)) + "," +
           std::to_string(minor(st.st_rdev));
  }
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISDIR(st.st_mode)) return "directory";
  return "file";
}

// Every name under dir; links are not followed.
std::set<std::string> names_under(const std::string& dir) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    names.insert(it->path().string().substr(dir.size() + 1));
    if (it->is_symlink()) it.disable_recursion_pending();
  }
  return names;
}

enum class Who { kRoot, kNobody, kSelf };

// Runs a shell command in dir: as nobody through setpriv, else as this process's user.
Outcome run_in(const std::string& dir, const std::string& commands, Who who) {
  std::vector<std::string> argv;
  if (who == Who::kNobody) {
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
            "--regid=" + std::to_string(kNobody), "--clear-groups"};
  }
  argv.insert(argv.end(), {"/bin/sh", "-c", "cd " + quoted(dir) + " || exit 125\n" + commands});
  return e2e::run(argv);
}

// Without root the test runs as its own user, without the cases that need mknod.
TEST(FwimageOutput, EveryKindOfPathAsRootAndAsAnotherUser) {
  const bool root = geteuid() == 0;
  const std::vector<Who> users =
      root ? std::vector<Who>{Who::kRoot, Who::kNobody} : std::vector<Who>{Who::kSelf};
  const test::TempDir tmp;
  // nobody must reach the program and its input, and own the case directories.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  fs::copy_file(FWIMAGE_BIN, tmp.file("fwimage"));
  fs::copy_file(elf_fixture("arm.elf"), tmp.file("arm.elf"));
  const Bytes expected = image_proper(elf_fixture("arm.bin"));
  int serial = 0;
  for (const Who who : users) {
    SCOPED_TRACE(who == Who::kRoot ? "as root" : who == Who::kNobody ? "as nobody" : "as myself");
    for (const PathCase& k : kCases) {
      SCOPED_TRACE(k.name);
      if (!root && *k.make_as_root != '\0') continue;
      const std::string dir = tmp.file("case" + std::to_string(serial++));
      ASSERT_TRUE(fs::create_directory(dir));
      if (who == Who::kNobody) {
        ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
      }
      if (*k.make_as_root != '\0') {
        ASSERT_TRUE(e2e::exited_with(run_in(dir, k.make_as_root, Who::kRoot), 0));
      }
      if (*k.make != '\0') {
        ASSERT_TRUE(e2e::exited_with(run_in(dir, k.make, who), 0));
      }
      const std::string out = dir + "/" + k.out;
      const std::string before = describe(out);
      const std::set<std::string> names = names_under(dir);

      std::string convert =
          tmp.file("fwimage") + " convert -f bin " + tmp.file("arm.elf") + " " + quoted(k.out);
      if (k.fifo) {
        // The reader gives up after a while, so that a run that never opens OUT ends too.
        convert = "timeout 20 cat " + quoted(k.out) + " > " + quoted(k.written) + " & " + convert +
                  "; s=$?; wait; exit $s";
      }
      const Outcome o = run_in(dir, convert, who);
      const bool refused = *k.refusal != '\0' && !(who == Who::kRoot && k.only_root_writes);
      if (refused) {
        EXPECT_TRUE(e2e::exited_with(o, 2)) << o.err;
        expect_one_line(o, std::string("fwimage convert: ") + k.out + ": " + k.refusal);
      } else {
        EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
        EXPECT_EQ(o.err, "");
        if (*k.written != '\0') {
          EXPECT_EQ(test::read_file(dir + "/" + k.written), expected);
        }
      }
      EXPECT_EQ(o.out, "");
      // What OUT was it still is (a new name has become a file), and nothing else appeared.
      EXPECT_EQ(describe(out), before == "missing" && !refused ? "file" : before);
      std::set<std::string> left = names;
      if (!refused && *k.written != '\0') left.insert(k.written);
      EXPECT_EQ(names_under(dir), left);
      // Writable again, so that the temporary directory can go.
      ASSERT_TRUE(e2e::exited_with(
          run_in(dir, "find . -type d -exec chmod u+w {} +", root ? Who::kRoot : who), 0));
    }
  }
}

}  // namespace
