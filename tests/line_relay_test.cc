// The line relay on byte strings: whole lines with their prefix, however the
// child's output arrives in pieces.

#include "flasher/line_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LineRelay, PassesOnlyWholeLinesWithThePrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool finish;
    std::string out;
    std::string last;
  };
  const std::string long_line(LineRelay::kMaxLine + 5, 'x');
  const std::string full(LineRelay::kMaxLine, 'y');
  const Case cases[] = {
      {"one line in pieces", {"ab", "c", "d\n"}, false, "p: abcd\n", "abcd"},
      {"two lines in one piece", {"a\nb\n"}, false, "p: a\np: b\n", "b"},
      {"held until its newline", {"(waiting for \"Bldr |\")"}, false, "", ""},
      {"the rest at the end gets a newline", {"x\noops?|"}, true, "p: x\np: oops?|\n", "oops?|"},
      {"nothing left at the end", {"x\n"}, true, "p: x\n", "x"},
      {"carriage return kept in the line, not in the last line",
       {"loader\r\n"},
       false,
       "p: loader\r\n",
       "loader"},
      {"empty line", {"\n"}, false, "p: \n", ""},
      {"an endless line is cut",
       {long_line},
       true,
       "p: " + long_line.substr(0, LineRelay::kMaxLine) + "\np: xxxxx\n",
       "xxxxx"},
      // A line that fills the piece exactly has had its end written with
      // the piece: its own newline adds no empty line.
      {"a line of exactly the limit", {full + "\n"}, false, "p: " + full + "\n", full},
      {"a line of twice the limit",
       {full + full + "\n"},
       false,
       "p: " + full + "\np: " + full + "\n",
       full},
      {"its newline in the next read", {full, "\n", "z\n"}, false, "p: " + full + "\np: z\n", "z"},
      {"a carriage return as its last byte",
       {full.substr(1) + "\r", "\n"},
       false,
       "p: " + full.substr(1) + "\r\n",
       full.substr(1)},
      {"an empty line after it is the child's own",
       {full + "\n\n"},
       false,
       "p: " + full + "\np: \n",
       ""},
      {"cut at the end", {full}, true, "p: " + full + "\n", full},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LineRelay relay("p: ");
    std::string out;
    for (const std::string& c : k.chunks) relay.feed(c.data(), c.size(), out);
    if (k.finish) relay.finish(out);
    EXPECT_EQ(out, k.out);
    EXPECT_EQ(relay.last_line(), k.last);

    // However the pipe cuts the same bytes, the same lines come out: one
    // byte a read as well.
    LineRelay bytewise("p: ");
    std::string again;
    for (const std::string& c : k.chunks) {
      for (const char b : c) bytewise.feed(&b, 1, again);
    }
    if (k.finish) bytewise.finish(again);
    EXPECT_EQ(again, k.out);
    EXPECT_EQ(bytewise.last_line(), k.last);
  }
}

}  // namespace
