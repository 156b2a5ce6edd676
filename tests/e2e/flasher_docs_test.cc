// The flasher's manual, bash completion and README keep up with its command
// line, and the completion offers the right kind of value after each option.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/docs.h"
#include "tests/e2e/e2e.h"

namespace {

using namespace e2e;

using docs::has_word;

// The long options the usage text names, and the two it leaves out.
std::set<std::string> flasher_options() {
  const Outcome o = run({FLASHER_BIN, "--help"});
  EXPECT_TRUE(exited_with(o, 1)) << o.err;
  std::set<std::string> names = docs::long_options(o.err);
  names.insert({"--corrupt", "--help"});
  return names;
}

// What the completion offers for the words typed so far.
std::vector<std::string> complete(const std::vector<std::string>& words) {
  return docs::complete("flasher", "_flasher", "flasher", words);
}

TEST(FlasherDocs, EveryOptionIsDocumentedAndCompleted) {
  const std::set<std::string> options = flasher_options();
  ASSERT_TRUE(options.count("--station")) << "the usage text was not read";
  const std::string man = test::read_text(std::string(SOURCE_DIR) + "/man/flasher.1");
  const std::string readme = test::read_text(std::string(SOURCE_DIR) + "/README.md");
  const size_t table_at = readme.find("## The flasher");
  const size_t table_end = readme.find("Long options may be shortened", table_at);
  ASSERT_NE(table_end, std::string::npos);
  const std::string readme_table = readme.substr(table_at, table_end - table_at);
  const std::vector<std::string> offered = complete({"--"});
  const std::set<std::string> completed(offered.begin(), offered.end());
  for (const std::string& name : options) {
    // "Fl -report" in mdoc, "`--report" in the table's Markdown.
    EXPECT_TRUE(has_word(man, "Fl " + name.substr(1))) << name << " is not in man/flasher.1";
    EXPECT_TRUE(has_word(readme_table, "`" + name))
        << name << " is not in the README's option table";
    EXPECT_TRUE(completed.count(name)) << name << " is not completed";
  }
  // Nothing is offered that the flasher does not take.
  for (const std::string& name : completed) EXPECT_TRUE(options.count(name)) << name;
}

TEST(FlasherDocs, CompletesTheValueEachOptionTakes) {
  test::TempDir dir;
  const std::string run_json = dir.file("run.json");
  test::write_file(run_json, std::string());
  const std::string prefix = dir.file("ru");
  std::filesystem::create_directory(dir.file("spool"));
  test::write_file(dir.file("spool.txt"), std::string());
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {{"--report", prefix}, {run_json}},
      {{"--report", "=", prefix}, {run_json}},
      {{"--input", prefix}, {run_json}},
      {{"-i", prefix}, {run_json}},
      {{"--device", prefix}, {run_json}},  // a path outside /dev is any file
      {{"--device", "/dev/nul"}, {"/dev/null"}},
      {{"--count", ""}, {}},
      {{"--count", "=", ""}, {}},
      {{"--address", ""}, {}},
      {{"--address", "=", "0x4"}, {}},
      {{"--spool", dir.file("sp")}, {dir.file("spool")}},
      {{"--spool", "=", dir.file("sp")}, {dir.file("spool")}},
      {{"--records", ""}, {}},
      {{"--station-name", ""}, {}},
      {{"-d", "/dev/x", "--sta"}, {"--station", "--station-name"}},
      {{"--timeout", ""}, {}},
      {{"--reset", ""}, {"dtr", "rts", "none"}},
      {{"--reset", "=", "r"}, {"rts"}},
  };
  for (const Case& c : cases) {
    std::string typed;
    for (const std::string& w : c.words) typed += w + " ";
    EXPECT_EQ(complete(c.words), c.offered) << typed;
  }
}

}  // namespace
