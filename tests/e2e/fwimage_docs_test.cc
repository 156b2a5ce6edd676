// fwimage's manual, bash completion and README keep up with its --help and
// each command's --help, and the completion offers the right kind of value
// after each option.

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/docs.h"
#include "tests/e2e/e2e.h"

namespace {

using namespace e2e;

std::string help_of(const std::vector<std::string>& command) {
  std::vector<std::string> argv = {FWIMAGE_BIN};
  argv.insert(argv.end(), command.begin(), command.end());
  argv.push_back("--help");
  const Outcome o = run(argv);
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  return o.out + o.err;
}

std::vector<std::string> complete(const std::vector<std::string>& words) {
  return docs::complete("fwimage", "_fwimage", "fwimage", words);
}

std::set<std::string> set_of(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The commands the top-level help lists: its lines that start with two spaces
// and a lower-case word.
std::vector<std::string> commands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 2 && line.starts_with("  ") && islower(static_cast<unsigned char>(line[2]))) {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return names;
}

// The options every command takes, as the top-level help names them.
std::set<std::string> common_options(const std::string& help) {
  const size_t at = help.find("each with");
  EXPECT_NE(at, std::string::npos) << help;
  return docs::long_options(help.substr(at, help.find('\n', at) - at));
}

// The words that bring a command's options up for completion: a ravlet
// conversation is named by the word after "ravlet", and each has its own.
std::vector<std::vector<std::string>> command_words(const std::string& command) {
  if (command == "ravlet") return {{"ravlet", "register"}, {"ravlet", "store-key"}};
  return {{command}};
}

TEST(FwimageDocs, TheCommandsAreCompleted) {
  const std::string help = help_of({});
  const std::vector<std::string> names = commands(help);
  ASSERT_GE(names.size(), 9u) << help;
  std::set<std::string> want(names.begin(), names.end());
  want.insert({"--help", "--version"});
  EXPECT_EQ(set_of(complete({""})), want);
  EXPECT_TRUE(exited_with(run({FWIMAGE_BIN, "--version"}), 0));
  // ravlet's own conversations, from its help.
  const std::string ravlet = help_of({"ravlet"});
  for (const std::string& w : complete({"ravlet", ""})) {
    EXPECT_TRUE(docs::has_word(ravlet, "ravlet " + w)) << w;
  }
  EXPECT_EQ(set_of(complete({"ravlet", ""})), (std::set<std::string>{"store-key", "register"}));
}

TEST(FwimageDocs, EveryOptionIsDocumentedAndCompleted) {
  const std::string top = help_of({});
  const std::set<std::string> common = common_options(top);
  ASSERT_TRUE(common.count("--verbose")) << top;
  const std::string man = test::read_text(std::string(SOURCE_DIR) + "/man/fwimage.1");
  const std::string readme = test::read_text(std::string(SOURCE_DIR) + "/README.md");
  const size_t part_at = readme.find("## fwimage");
  const size_t part_end = readme.find("\n## ", part_at + 1);
  ASSERT_NE(part_end, std::string::npos);
  const std::string readme_part = readme.substr(part_at, part_end - part_at);
  for (const std::string& command : commands(top)) {
    SCOPED_TRACE(command);
    const std::string help = help_of({command});
    std::set<std::string> options = docs::long_options(help);
    options.insert(common.begin(), common.end());
    EXPECT_TRUE(docs::has_word(man, "Cm " + command)) << "not in man/fwimage.1";
    EXPECT_TRUE(docs::has_word(readme_part, "`" + command)) << "not in the README";
    std::set<std::string> completed;
    for (std::vector<std::string> words : command_words(command)) {
      words.push_back("--");
      const std::set<std::string> these = set_of(complete(words));
      completed.insert(these.begin(), these.end());
    }
    for (const std::string& name : options) {
      EXPECT_TRUE(docs::has_word(man, "Fl " + name.substr(1))) << name << " is not in the manual";
      // An option with a short form ("-f, --format") may appear by that one.
      const size_t at = help.find(", " + name);
      const bool short_form = at != std::string::npos && at >= 2 && help[at - 2] == '-';
      if (!short_form) {
        EXPECT_TRUE(docs::has_word(readme_part, name)) << name << " is not in the README";
      }
      EXPECT_TRUE(completed.count(name)) << name << " is not completed";
    }
    for (const std::string& name : completed) EXPECT_TRUE(options.count(name)) << name;
  }
}

// After an option that takes a file the completion offers files; after one
// that takes a number, a name or a format, neither files nor option names.
TEST(FwimageDocs, CompletesTheValueEachOptionTakes) {
  test::TempDir dir;
  const std::string file = dir.file("key.pem");
  test::write_file(file, std::string());
  size_t checked = 0;
  for (const std::string& command : commands(help_of({}))) {
    for (const auto& [name, value] : docs::valued_options(help_of({command}))) {
      SCOPED_TRACE(command + " " + name + " " + value);
      std::vector<std::string> words = command_words(command).front();
      words.push_back(name);
      std::vector<std::string> typing_a_path = words, typing_a_dash = words;
      typing_a_path.push_back(dir.file("ke"));
      typing_a_dash.push_back("-");
      if (docs::names_a_file(value)) {
        EXPECT_EQ(complete(typing_a_path), std::vector<std::string>{file});
      } else {
        EXPECT_EQ(complete(typing_a_path), std::vector<std::string>{});
        EXPECT_EQ(complete(typing_a_dash), std::vector<std::string>{});
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, 15u) << "the help texts were not read";
}

}  // namespace
