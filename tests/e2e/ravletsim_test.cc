// The ravletsim command: its command line, and that the command it runs sees
// the simulated key on its USB bus.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

using e2e::exited_with;

std::string fixture_key(const std::string& name) {
  return std::string(FIXTURES_DIR) + "/ravlet/" + name;
}

TEST(Ravletsim, CommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_start, err_has;
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "usage: ", ""},
      {"no command", {"--bulk"}, 2, "", "usage: "},
      {"unknown option", {"--nope", "--", "true"}, 2, "", "usage: "},
      {"bad touch count", {"--touches", "many", "--", "true"}, 2, "", "--touches wants a count"},
      {"missing key file", {"--key", "/nonexistent.pem", "--", "true"}, 1, "", "/nonexistent.pem"},
      {"not an RSA-2048 key",
       {"--key", fixture_key("make_keys.sh"), "--", "true"},
       1,
       "",
       "not a PEM private key"},
      // Refused at once: no pass phrase is asked, nor read from standard input.
      {"an encrypted key",
       {"--key", std::string(FIXTURES_DIR) + "/keys/rsa2048_enc.pem", "--", "true"},
       1,
       "",
       "an encrypted one is not taken"},
      {"no such command", {"--", "/nonexistent-command"}, 127, "", "cannot run"},
      {"the command's status", {"--", "sh", "-c", "exit 7"}, 7, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {RAVLETSIM_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const e2e::Outcome o = e2e::run(argv);
    EXPECT_TRUE(exited_with(o, c.status)) << o.err;
    EXPECT_EQ(o.out.substr(0, c.out_start.size()), c.out_start);
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err;
  }
}

// Under the preload the command's /sys and /dev are the testbed's: one key on
// bus 1 as device 2, with its usbdevfs node.
TEST(Ravletsim, TheCommandSeesTheKey) {
  const std::string look =
      "cat /sys/bus/usb/devices/1-1/idVendor /sys/bus/usb/devices/1-1/idProduct && "
      "test -p \"$UMOCKDEV_DIR/dev/bus/usb/001/002\" && echo node";
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk);
    std::vector<std::string> argv = {RAVLETSIM_BIN, "--key", fixture_key("key_a.pem")};
    if (bulk) argv.push_back("--bulk");
    argv.insert(argv.end(), {"--log", "--", "sh", "-c", look});
    const e2e::Outcome o = e2e::run(argv);
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.out, std::string("1050\n") + (bulk ? "0200" : "0211") + "\nnode\n");
    EXPECT_EQ(o.err, "");  // --log: nothing talked to the key
  }
}

// A SIGTERM for ravletsim goes to the command; ravletsim outlives it, reports
// how it ended and removes the testbed.
TEST(Ravletsim, PassesATerminationOnAndCleansUp) {
  const e2e::Outcome o =
      e2e::run({RAVLETSIM_BIN, "--key", fixture_key("key_a.pem"), "--", "sh", "-c",
                "echo \"$UMOCKDEV_DIR\"; kill -TERM $PPID; exec sleep 30"});
  EXPECT_TRUE(exited_with(o, 128 + SIGTERM)) << o.err;
  ASSERT_FALSE(o.out.empty());
  const std::string dir = o.out.substr(0, o.out.size() - 1);
  ASSERT_FALSE(dir.empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
