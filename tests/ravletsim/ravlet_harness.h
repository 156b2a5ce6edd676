#pragma once

// Test support for code that talks to a ravlet: simulated keys plugged into a
// umockdev testbed (tools/ravletsim), and a child process that runs the code
// under test in a session of its own, with a pseudo-terminal as its
// controlling terminal on which the PINs are typed at each "Ravlet PIN: ".
//
//   ravletsim::KeyConfig key = ravlet_test::fixture_key("key_a", "123456");
//   auto bed = ravlet_test::plug_in({key});     // unplugged when bed goes
//   ASSERT_TRUE(bed);
//   test::TempDir home;                          // the child's HOME
//   const ravlet_test::Outcome run = ravlet_test::run_child(
//       [&](std::string& out) { ...; return Ravlet().register_digest(...); },
//       ravlet_test::typing({"123456"}), home.path());
//   EXPECT_EQ(run.result, 0);
//   EXPECT_EQ(bed->log(0), (std::vector<std::string>{"detach", "claim", ...}));
//
// The log lines are SimKey's (tools/ravletsim/simkey.h); KeyConfig::faults
// make a key misbehave. In CMake: target_link_libraries(T PRIVATE ravlettestbed).
//
// A test binary that links this support re-executes itself at start-up with
// umockdev's preload library loaded, which libusb needs to see the testbed.
// Each child and the key server are forked from the single-threaded test
// process: forking where the testbed's worker thread runs could leave the
// child with a lock (the allocator's, OpenSSL's) that no thread will release.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imagelib/sys/fd.h"
#include "tools/ravletsim/testbed.h"

namespace ravlet_test {

// A key of tests/fixtures/ravlet/ (NAME.pem) with the given PIN.
ravletsim::KeyConfig fixture_key(const std::string& name, const std::string& pin = "123456");
std::string fixture_path(const std::string& file);

// Simulated keys on the bus for as long as the object lives. The testbed runs
// in a server process of its own, so that the test process stays single
// threaded and can fork the children that talk to the keys; the accessors
// ask that server (they are those of ravletsim::Testbed).
class Keys {
 public:
  ~Keys();
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  std::vector<std::string> log(size_t key) const;
  void clear_log(size_t key);
  std::array<uint8_t, 16> issue_token(size_t key);
  std::array<uint8_t, 32> token_id(size_t key) const;
  ravletsim::Bytes register_answer(size_t key) const;
  ravletsim::Bytes modulus(size_t key) const;
  bool driver_bound(size_t key) const;

 private:
  friend std::unique_ptr<Keys> plug_in(const std::vector<ravletsim::KeyConfig>& keys);
  Keys() = default;
  std::string ask(uint8_t op, size_t key) const;

  UniqueFd socket_;
  pid_t server_ = -1;
};

// The keys plugged in; null (and a failed test) when the testbed cannot be made.
std::unique_ptr<Keys> plug_in(const std::vector<ravletsim::KeyConfig>& keys);

struct Terminal {
  bool present = true;                  // false: no controlling terminal at all
  std::vector<std::string> typed;       // one line per prompt; after the last, end of file
  std::string prompt = "Ravlet PIN: ";  // what asks for the next line
};
inline Terminal typing(std::vector<std::string> lines) { return Terminal{true, std::move(lines)}; }
// Lines typed at another prompt, such as a pass phrase's.
inline Terminal typing_at(std::string prompt, std::vector<std::string> lines) {
  return Terminal{true, std::move(lines), std::move(prompt)};
}
inline Terminal no_terminal() { return Terminal{false, {}}; }

struct Outcome {
  bool finished = false;  // the body returned (it did not crash or hang)
  int result = 0;         // what the body returned
  std::string out;        // what the body put into its out argument
  std::string err;        // the child's standard error
  int prompts = 0;        // the terminal's prompts seen on it
  std::string terminal;   // everything the child wrote to the terminal
};

// Runs body in a forked child with HOME set to home, standard input from
// /dev/null, and the terminal described; waits for it and reports.
Outcome run_child(const std::function<int(std::string& out)>& body, const Terminal& terminal,
                  const std::string& home);

}  // namespace ravlet_test
