// The dashboard's readings of what clients send: each value it takes, each
// it refuses, from tables of cases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboard/params.h"

namespace {

// A query is split at each "&", empty pieces are skipped, and a piece is cut at its first "=", so
// "a=x=y" gives a the value "x=y". Escapes are undone after the split: "%2B%26%3D" becomes "+&="
// and splits nothing. Names are compared once unescaped, which makes "a=1&%61=2" a duplicate and
// refuses the whole query.
TEST(DashboardParams, QueryStrings) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string query;
    std::optional<Params> params;
  };
  const Case cases[] = {
      {"", Params{}},
      {"a=1", Params{{"a", "1"}}},
      {"a=1&b=x%20y+z", Params{{"a", "1"}, {"b", "x y z"}}},
      {"a=%2B%26%3D", Params{{"a", "+&="}}},
      {"a=x=y", Params{{"a", "x=y"}}},
      {"&&a=&", Params{{"a", ""}}},
      {"flag", Params{{"flag", ""}}},
      {"%C3%A9=%FF", Params{{"\xc3\xa9", "\xff"}}},  // bytes as sent: the database compares them
      {"a=%", std::nullopt},
      {"a=%4", std::nullopt},
      {"a=%4g", std::nullopt},
      {"a=%00", std::nullopt},
      {"a=1&a=2", std::nullopt},
      {"a=1&%61=2", std::nullopt},  // the same name, escaped
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(parse_query(c.query, why), c.params) << c.query;
    // The reason has to be filled in exactly when the query is refused, so a caller may go by
    // either.
    EXPECT_EQ(why.empty(), c.params.has_value()) << c.query << ": " << why;
  }
}

TEST(DashboardParams, SinceTimes) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused
  };
  // A fraction above zero rounds up to the next second, and the carry runs through the whole date:
  // 23:59:59.5 on 31 December becomes midnight of the next year. Times before 1970 are raised to
  // the epoch. Days are checked against the calendar, so 29 February passes for 2024 and not for
  // 2023.
  const Case cases[] = {
      {"2026-12-25T03:14:15Z", "2026-12-25T03:14:15Z"},
      {"2026-12-25T03:14Z", "2026-12-25T03:14:00Z"},
      {"2026-12-25", "2026-12-25T00:00:00Z"},
      {"2026-12-25T03:14:15.000Z", "2026-12-25T03:14:15Z"},
      {"2026-12-25T03:14:15.001Z", "2026-12-25T03:14:16Z"},  // at or after: the next second
      {"2026-12-31T23:59:59.5Z", "2027-01-01T00:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59Z", "1970-01-01T00:00:00Z"},  // before any record: all of them
      {"2023-02-29", ""},
      {"2026-13-01", ""},
      {"2026-00-10", ""},
      {"2026-12-32", ""},
      {"2026-12-25T24:00:00Z", ""},
      {"2026-12-25T03:60Z", ""},
      {"2026-12-25T03:14:60Z", ""},
      {"2026-12-25T03:14:15", ""},
      {"2026-12-25T03:14:15+01:00", ""},
      {"2026-12-25 03:14:15Z", ""},
      {"2026-12-25T03:14:15.Z", ""},
      {"2026-12-25T03:14:15.1xZ", ""},
      {"2026-12-25T3:14:15Z", ""},
      {"2026-12-25TZ", ""},
      {"2026-12-2", ""},
      {"+026-12-25", ""},
      {"", ""},
      {"yesterday", ""},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::optional<std::string> got = parse_since(c.text, why);
    // A refusal is folded into the empty text, which no accepted row has as its canonical form.
    EXPECT_EQ(got.value_or(""), c.canonical) << c.text;
    EXPECT_EQ(why.empty(), got.has_value()) << c.text;
  }
}

// Both bounds are included and leading zeros stay decimal. The whole text must be digits, so a
// sign, a blank or an exponent refuses it, and a number too long for 64 bits is refused rather
// than wrapped into the range.
TEST(DashboardParams, Counts) {
  EXPECT_EQ(parse_count("1", 1, 1000), 1);
  EXPECT_EQ(parse_count("1000", 1, 1000), 1000);
  EXPECT_EQ(parse_count("007", 1, 1000), 7);
  for (const char* bad :
       {"0", "1001", "", "-1", "+1", " 1", "1 ", "1e3", "0x10", "99999999999999999999999"}) {
    EXPECT_EQ(parse_count(bad, 1, 1000), std::nullopt) << bad;
  }
}

TEST(DashboardParams, TokenInCookiesAndHeaders) {
  const std::string name = "flasher_dashboard_token";
  struct Cookie {
    std::string header;
    std::optional<std::string> value;
  };
  // The name must match as a whole, with nothing before or after it. An empty value is still a
  // value, distinct from a cookie that is absent or has no "=".
  const Cookie cookies[] = {
      {"flasher_dashboard_token=abc", "abc"},
      {"a=1; flasher_dashboard_token=abc; b=2", "abc"},
      {"a=1;flasher_dashboard_token=abc", "abc"},
      {"flasher_dashboard_token=\"abc\"", "abc"},
      {"flasher_dashboard_token=", ""},
      {"xflasher_dashboard_token=abc", std::nullopt},
      {"flasher_dashboard_tokenx=abc", std::nullopt},
      {"flasher_dashboard_token", std::nullopt},
      {"", std::nullopt},
  };
  for (const Cookie& c : cookies) {
    const auto got = cookie_value(c.header, name);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.value)
        << c.header;
  }
  struct Bearer {
    std::string header;
    std::optional<std::string> token;
  };
  // The scheme is matched in any case and needs a space after it; blanks around the token are
  // dropped, and nothing left means no token.
  const Bearer bearers[] = {
      {"Bearer abc", "abc"},       {"bearer abc", "abc"},    {"BEARER  abc ", "abc"},
      {"Bearer ", std::nullopt},   {"Bearer", std::nullopt}, {"Basic abc", std::nullopt},
      {"Bearerabc", std::nullopt},
  };
  for (const Bearer& b : bearers) {
    const auto got = bearer_token(b.header);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, b.token)
        << b.header;
  }
}

TEST(DashboardParams, TokensThatCanBeUsed) {
  const auto refused = [](const std::string& t) {
    return token_refusal(reinterpret_cast<const uint8_t*>(t.data()), t.size()).has_value();
  };
  // Sixteen characters are the least that is taken; the same text one shorter is refused below.
  EXPECT_FALSE(refused("0123456789abcdef"));
  EXPECT_FALSE(refused("Ab-._~/=0123456789"));
  EXPECT_TRUE(refused("0123456789abcde"));  // 15
  EXPECT_TRUE(refused(""));
  // The length 12 counts the literal's terminating zero after its eleven characters, so a zero
  // byte is tried as well. Each is added to a token that passes by itself, which leaves the
  // character as the only cause of a refusal.
  for (const char c : std::string(" +;,\"\\\t%&\x7f\x80", 12)) {
    EXPECT_TRUE(refused("0123456789abcdef" + std::string(1, c))) << static_cast<int>(c);
  }
  // The explicit length keeps the zero byte; without it the string would end at 16 characters and
  // be accepted.
  EXPECT_TRUE(refused(std::string("0123456789abcdef\0", 17)));
}

TEST(DashboardParams, ListenAddresses) {
  struct Case {
    std::string text;
    bool taken;
    bool loopback;
    int port;
  };
  // Only a numeric IPv4 address with a port from 0 to 65535 is taken, and the whole of 127.x.x.x
  // counts as loopback. In refused rows the last two fields are fillers.
  const Case cases[] = {
      {"127.0.0.1:8080", true, true, 8080}, {"127.1.2.3:0", true, true, 0},
      {"0.0.0.0:80", true, false, 80},      {"10.0.0.1:65535", true, false, 65535},
      {"128.0.0.1:80", true, false, 80},    {"127.0.0.1:65536", false, false, 0},
      {"127.0.0.1:", false, false, 0},      {"127.0.0.1", false, false, 0},
      {":8080", false, false, 0},           {"8080", false, false, 0},
      {"localhost:8080", false, false, 0},  {"[::1]:8080", false, false, 0},
      {"127.0.0.1:-1", false, false, 0},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto got = parse_listen(c.text, why);
    ASSERT_EQ(got.has_value(), c.taken) << c.text;
    EXPECT_EQ(why.empty(), c.taken) << c.text;
    // A refused address has no value to look into.
    if (!got) continue;
    EXPECT_EQ(got->loopback, c.loopback) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

}  // namespace
