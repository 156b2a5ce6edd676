#pragma once

// Helpers of the tests that hold a program's manual, bash completion and
// README to its --help: the option names a help text gives, and what a
// completion file offers for the words typed so far.

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace docs {

inline bool option_char(char c) {
  return islower(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) ||
         c == '-';
}

// Every "--name" in `text` (lower-case letters, digits and inner hyphens).
inline std::set<std::string> long_options(const std::string& text) {
  std::set<std::string> names;
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    size_t end = at + 2;
    while (end < text.size() && option_char(text[end])) ++end;
    while (end > at + 2 && text[end - 1] == '-') --end;
    if (end > at + 2 && islower(static_cast<unsigned char>(text[at + 2]))) {
      names.insert(text.substr(at, end - at));
    }
    at = end - 2;
  }
  return names;
}

// The options that take a value, with its name as the help text writes it
// after one space ("--flash FILE", "--rsa KEY.pem", "--style 0-5").
inline std::vector<std::pair<std::string, std::string>> valued_options(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& name : long_options(text)) {
    for (size_t at = text.find(name + " "); at != std::string::npos;
         at = text.find(name + " ", at + 1)) {
      const size_t v = at + name.size() + 1;
      if (at > 0 && option_char(text[at - 1])) continue;  // inside a longer name
      if (v >= text.size() || !(isupper(static_cast<unsigned char>(text[v])) ||
                                isdigit(static_cast<unsigned char>(text[v])))) {
        continue;
      }
      size_t end = v;
      while (end < text.size() && !isspace(static_cast<unsigned char>(text[end])) &&
             text[end] != ',' && text[end] != ']') {
        ++end;
      }
      found.emplace_back(name, text.substr(v, end - v));
      break;
    }
  }
  return found;
}

// A value that names a file: FILE, PREFIX or a name with an extension.
inline bool names_a_file(const std::string& value) {
  return value == "FILE" || value == "PREFIX" || value.find('.') != std::string::npos;
}

// True when `text` holds `word` followed by the end or by a character that is
// not a lower-case letter (so that a prefix such as "--re" does not count).
inline bool has_word(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if (end == text.size() || !option_char(text[end])) return true;
  }
  return false;
}

// What the completion function `function` of completion/`file` offers for
// `program` followed by the words typed so far (the last one is being
// completed), one entry per line.
inline std::vector<std::string> complete(const std::string& file, const std::string& function,
                                         const std::string& program,
                                         const std::vector<std::string>& words) {
  std::string cmd = "bash -c 'source \"$0\" && COMP_WORDS=(\"${@}\") && ";
  // The function's status says nothing about what it offers.
  cmd += "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && { " + function + "; true; } && ";
  cmd += "printf \"%s\\n\" \"${COMPREPLY[@]}\"' ";
  cmd += std::string(SOURCE_DIR) + "/completion/" + file + " " + program;
  for (const std::string& w : words) cmd += " '" + w + "'";
  const test::Bytes out = test::run_capture(cmd);
  std::vector<std::string> offered;
  std::istringstream in(std::string(out.begin(), out.end()));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) offered.push_back(line);
  }
  return offered;
}

}  // namespace docs
