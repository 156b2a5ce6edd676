// flasher-dashboard's manual, bash completion and README keep up with its
// command line, and the completion offers the right kind of value after
// each option.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/e2e/docs.h"
#include "tests/e2e/e2e.h"

namespace {

using namespace e2e;

// Every word but the last is already typed; the last is the one being completed, so an empty last
// word asks for everything that fits there.
std::vector<std::string> complete(const std::vector<std::string>& words) {
  return docs::complete("flasher-dashboard", "_flasher_dashboard", "flasher-dashboard", words);
}

TEST(DashboardDocs, EveryOptionIsDocumentedAndCompleted) {
  const Outcome help = run({DASHBOARD_BIN, "--help"});
  ASSERT_TRUE(exited_with(help, 0)) << help.err;
  const std::set<std::string> options = docs::long_options(help.out);
  // Without this check, help text that could not be parsed would give an empty set and the loop
  // over it would pass without testing anything.
  ASSERT_TRUE(options.count("--records")) << help.out;
  const std::string man = test::read_text(std::string(SOURCE_DIR) + "/man/flasher-dashboard.1");
  const std::string readme = test::read_text(std::string(SOURCE_DIR) + "/README.md");
  const size_t at = readme.find("## The line's live view");
  ASSERT_NE(at, std::string::npos);
  // If no later heading follows, find gives npos; the count is then still larger than the rest of
  // the text, and substr stops at its end.
  const std::string section = readme.substr(at, readme.find("\n## ", at + 1) - at);
  const std::vector<std::string> offered = complete({"--"});
  const std::set<std::string> completed(offered.begin(), offered.end());
  for (const std::string& name : options) {
    // In mdoc, Fl prints one dash itself, so --records stands in the source as "Fl -records";
    // substr(1) drops just the first dash.
    EXPECT_TRUE(docs::has_word(man, "Fl " + name.substr(1))) << name << " is not in the manual";
    // Only the opening backtick is asked for, so an option written together with its value, as in
    // `--records URL`, counts too.
    EXPECT_TRUE(docs::has_word(section, "`" + name)) << name << " is not in the README";
    EXPECT_TRUE(completed.count(name)) << name << " is not completed";
  }
  // The other direction: an option that the completion still offers after the help has dropped it
  // fails here.
  for (const std::string& name : completed) EXPECT_TRUE(options.count(name)) << name;
}

TEST(DashboardDocs, CompletesTheValueEachOptionTakes) {
  test::TempDir dir;
  // The only file in the directory, so the prefix "rec" has exactly one match; its content plays
  // no part.
  test::write_file(dir.file("records.db"), std::string());
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  };
  // Bash splits words at "=", so --chart-js=PATH reaches the completion as three words, and the
  // path must still be completed after the lone "=".
  const Case cases[] = {
      {{"--token", dir.file("rec")}, {dir.file("records.db")}},
      {{"--chart-js", "=", dir.file("rec")}, {dir.file("records.db")}},
      {{"--records", ""}, {"sqlite:", "postgresql://"}},
      {{"--records", "sq"}, {"sqlite:"}},
      {{"--records", "sqlite:" + dir.file("rec")}, {"sqlite:" + dir.file("records.db")}},
      {{"--listen", "127"}, {"127.0.0.1:8080"}},
      {{"--re"}, {"--records"}},
  };
  for (const Case& c : cases) {
    std::string typed;
    for (const std::string& w : c.words) typed += w + " ";
    EXPECT_EQ(complete(c.words), c.offered) << typed;
  }
}

}  // namespace
