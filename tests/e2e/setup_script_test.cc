// scripts/setup with stand-ins for dpkg-query and apt-get: one line per
// package it installs, apt's chatter in a log that is shown only when apt
// fails.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

using namespace e2e;

void write_script(const std::string& path, const std::string& text) {
  test::write_file(path, "#!/bin/sh\n" + text);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Runs the script with `missing` reported as not installed and an apt-get
// that prints a lot and ends with `apt_status` when installing.
Outcome setup_with(const TempDir& bin, const std::string& missing, int apt_status) {
  write_script(bin.file("dpkg-query"),
               "case \" $MISSING \" in *\" $3 \"*) exit 1 ;; esac\n"
               "printf 'install ok installed'\n");
  write_script(bin.file("apt-get"),
               "i=0; while [ $i -lt 40 ]; do echo \"apt-get $1: line $i\"; i=$((i+1)); done\n"
               "[ \"$1\" = install ] && exit " +
                   std::to_string(apt_status) + "\nexit 0\n");
  write_script(bin.file("sudo"), "exec \"$@\"\n");
  const char* path = getenv("PATH");
  return run({"/usr/bin/env", "PATH=" + bin.path() + ":" + (path != nullptr ? path : ""),
              "MISSING=" + missing, "TMPDIR=" + bin.path(), "/bin/sh",
              std::string(SOURCE_DIR) + "/scripts/setup"});
}

// What the stand-in apt-get prints for its update and its install.
std::string apt_chatter() {
  std::string text;
  for (const char* step : {"update", "install"}) {
    for (int i = 0; i < 40; ++i)
      text += "apt-get " + std::string(step) + ": line " + std::to_string(i) + "\n";
  }
  return text;
}

// The log's path from the line that names it last.
std::string log_named_in(const std::string& text) {
  const std::string marker = "log is ";
  const size_t at = text.rfind(marker);
  if (at == std::string::npos) return "";
  return text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
}

TEST(SetupScript, OneLinePerPackageAndAptsLogOnlyOnFailure) {
  const std::string installing = "setup: installing srecord\nsetup: installing mandoc\n";
  {
    SCOPED_TRACE("nothing missing: apt is not run");
    TempDir bin;
    const Outcome o = setup_with(bin, "", 0);
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
  {
    SCOPED_TRACE("two missing");
    TempDir bin;
    const Outcome o = setup_with(bin, "mandoc srecord", 0);
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    const std::string log = log_named_in(o.out);
    EXPECT_EQ(o.out, installing + "setup: done; apt's log is " + log + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(log.rfind(bin.path() + "/", 0), 0u) << log;
    EXPECT_EQ(read_text(log), apt_chatter());
  }
  {
    SCOPED_TRACE("apt fails: its whole log is shown");
    TempDir bin;
    const Outcome o = setup_with(bin, "mandoc srecord", 100);
    EXPECT_TRUE(exited_with(o, 1)) << o.err;
    EXPECT_EQ(o.out, installing);
    const std::string log = log_named_in(o.err);
    EXPECT_EQ(o.err, apt_chatter() + "setup: apt-get failed; its log is " + log + "\n");
  }
}

}  // namespace
