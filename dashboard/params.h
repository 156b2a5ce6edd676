#pragma once

// The dashboard's readings of what a browser or script sends: query
// strings, times, counts, the token in a header or cookie, and the token
// file and listen address of its command line. Pure functions over text,
// each refusing with a reason, so that they can be fuzzed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The parameters of a query string ("a=1&b=x%20y"), percent-decoded ('+' is
// a space). Nothing, with `why`, for a broken escape, a NUL byte or a name
// given twice.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query,
                                                              std::string& why);

// A decimal count within [min, max]; nothing for anything else.
std::optional<long> parse_count(std::string_view text, long min, long max);

// An ISO 8601 UTC time: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.fff]]Z". Its
// canonical text "YYYY-MM-DDTHH:MM:SSZ" (a fraction rounds up to the next
// second, so that comparing texts of whole seconds keeps its meaning), or
// nothing with `why`.
std::optional<std::string> parse_since(std::string_view text, std::string& why);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since the epoch.
std::string utc_text(int64_t seconds);

// The value of cookie `name` in a Cookie header ("a=1; b=2"); nothing when
// it is not there.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// The credentials of "Authorization: Bearer TOKEN" (the scheme in any case).
std::optional<std::string_view> bearer_token(std::string_view authorization);

// Why a token (the first line of --token FILE) cannot be used, or nothing
// when it can: it must be long enough to guess at no better than chance,
// and travel unchanged in a cookie, a header and a query (where '+' is a
// space).
std::optional<std::string> token_refusal(const uint8_t* token, size_t n);
constexpr size_t kMinTokenLength = 16;

// --listen ADDR:PORT: a numeric IPv4 address and a port (0 picks a free
// one). Nothing, with `why`, for anything else.
struct ListenAddress {
  std::string address;
  int port = 0;
  bool loopback = false;
};
std::optional<ListenAddress> parse_listen(std::string_view text, std::string& why);
