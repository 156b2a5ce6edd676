// bootsim's manual, bash completion and README keep up with its --help, and
// the completion offers the right kind of value after each option.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/e2e/docs.h"
#include "tests/e2e/e2e.h"

namespace {

using namespace e2e;

std::string bootsim_help() {
  const Outcome o = run({BOOTSIM_BIN, "--help"});
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  return o.out + o.err;
}

std::vector<std::string> complete(const std::vector<std::string>& words) {
  return docs::complete("bootsim", "_bootsim", "bootsim", words);
}

TEST(BootsimDocs, EveryOptionIsDocumentedAndCompleted) {
  const std::set<std::string> options = docs::long_options(bootsim_help());
  ASSERT_TRUE(options.count("--pty-path")) << "the help text was not read";
  const std::string man = test::read_text(std::string(SOURCE_DIR) + "/man/bootsim.1");
  const std::string readme = test::read_text(std::string(SOURCE_DIR) + "/README.md");
  const size_t table_at = readme.find("## Trying it without hardware: bootsim");
  const size_t table_end = readme.find("\n## ", table_at + 1);
  ASSERT_NE(table_end, std::string::npos);
  const std::string readme_part = readme.substr(table_at, table_end - table_at);
  const std::vector<std::string> offered = complete({"--"});
  const std::set<std::string> completed(offered.begin(), offered.end());
  for (const std::string& name : options) {
    EXPECT_TRUE(docs::has_word(man, "Fl " + name.substr(1))) << name << " is not in man/bootsim.1";
    // The README's table lists what the options do; --help needs no row.
    if (name != "--help") {
      EXPECT_TRUE(docs::has_word(readme_part, "`" + name)) << name << " is not in the README";
    }
    EXPECT_TRUE(completed.count(name)) << name << " is not completed";
  }
  for (const std::string& name : completed) EXPECT_TRUE(options.count(name)) << name;
}

// After an option that takes a file the completion offers files; after one
// that takes a number or a text, nothing (an option name there would be taken
// as the value).
TEST(BootsimDocs, CompletesTheValueEachOptionTakes) {
  test::TempDir dir;
  const std::string file = dir.file("received");
  test::write_file(file, std::string());
  const auto valued = docs::valued_options(bootsim_help());
  ASSERT_GE(valued.size(), 10u) << "the help text was not read";
  for (const auto& [name, value] : valued) {
    SCOPED_TRACE(name + " " + value);
    if (docs::names_a_file(value)) {
      EXPECT_EQ(complete({name, dir.file("rec")}), std::vector<std::string>{file});
    } else {
      EXPECT_EQ(complete({name, ""}), std::vector<std::string>{});
    }
  }
}

}  // namespace
