/*
 * Turns text from requests and from the command line into checked values, or into nothing when the
 * text does not fit. Query strings are split first and decoded afterwards; times are read field by
 * field, turned into seconds since 1970 and written out again by utc_text(), so that equal times
 * have equal texts. The listen address takes its port through parse_count(). The functions keep no
 * state between calls, but the cookie and bearer readers return views into the caller's text,
 * which must outlive them.
 */
#include "dashboard/params.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "imagelib/sys/hex.h"

namespace {

// Decodes one name or value, so "%41+b" becomes "A b". An escape cut short, one with other than
// hex digits, or a NUL byte gives nothing.
std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so that "%00" is refused just as a plain NUL byte is.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// The number of `n` digits at `at`, or -1.
int digits(std::string_view s, size_t at, size_t n) {
  // Text too short gives -1 too, so parse_since() can ask for fields at fixed places before it
  // knows the length.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isdigit(static_cast<unsigned char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12, as it indexes the table; parse_since() tests the month before it calls
  // this.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division rounds toward zero, so a negative year is shifted first: January of year 0 gives y =
  // -1, era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool token_char(unsigned char c) {
  // '+' is left out because percent_decoded() would make it a space; ';', quotes and blanks
  // because cookie_value() cuts or strips at them.
  return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '=';
}

}  // namespace

std::optional<std::map<std::string, std::string>> parse_query(std::string_view query,
                                                              std::string& why) {
  std::map<std::string, std::string> params;
  size_t from = 0;
  // `from` may equal the size, after a trailing '&' or for an empty query: the part is then empty
  // and is skipped, and the next `from` ends the loop.
  while (from <= query.size()) {
    const size_t end = std::min(query.find('&', from), query.size());
    const std::string_view part = query.substr(from, end - from);
    from = end + 1;
    if (part.empty()) continue;
    // The split comes before the decoding and at the first '=' only: "a=b%26c=d" gives a the value
    // "b&c=d", and a bare "a" has an empty value.
    const size_t eq = part.find('=');
    const std::optional<std::string> name = percent_decoded(part.substr(0, eq));
    const std::optional<std::string> value =
        percent_decoded(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!name || !value) {
      why = "a broken %-escape in the query";
      return std::nullopt;
    }
    // Names are compared decoded, so "a=1&%61=2" counts as the same name twice.
    if (!params.emplace(*name, *value).second) {
      why = "parameter '" + *name + "' given twice";
      return std::nullopt;
    }
  }
  return params;
}

std::optional<long> parse_count(std::string_view text, long min, long max) {
  long v = 0;
  // from_chars would take a leading '-', so the first character must be a digit.
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12x" stops short of the end and is refused; a number too large for a long is reported in
  // `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::string> parse_since(std::string_view s, std::string& why) {
  // Set in advance for every refusal below, and cleared once the time is accepted.
  why = "'since' wants a UTC time such as 2026-12-25T03:14:15Z";
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  // The order matters: a day of at least 1 means that the text has 10 characters, so s[4] and s[7]
  // exist when they are read.
  if (year < 0 || month < 1 || month > 12 || day < 1 || s[4] != '-' || s[7] != '-' ||
      day > days_in(year, month)) {
    return std::nullopt;
  }
  int hour = 0, minute = 0, second = 0;
  bool round_up = false;
  if (s.size() > 10) {
    // One character cannot be both 'T' and 'Z', so past this test the text has at least 12 and the
    // length below does not wrap. For "2026-12-25T03:14:15Z" that is 20 - 12 = 8, the clock
    // "03:14:15".
    if (s[10] != 'T' || s.back() != 'Z') return std::nullopt;
    const std::string_view clock = s.substr(11, s.size() - 12);
    hour = digits(clock, 0, 2);
    minute = digits(clock, 3, 2);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || clock.size() < 5 || clock[2] != ':') {
      return std::nullopt;
    }
    if (clock.size() > 5) {
      second = digits(clock, 6, 2);
      if (clock[5] != ':' || second < 0 || second > 59) return std::nullopt;
      if (clock.size() > 8) {
        if (clock[8] != '.' || clock.size() == 9) return std::nullopt;
        for (size_t i = 9; i < clock.size(); ++i) {
          if (!isdigit(static_cast<unsigned char>(clock[i]))) return std::nullopt;
          if (clock[i] != '0') round_up = true;
        }
      }
    }
  }
  // The extra second is added to the sum, so it carries: 2026-12-31T23:59:59.5Z becomes
  // 2027-01-01T00:00:00Z.
  const int64_t at =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second + (round_up ? 1 : 0);
  why.clear();
  // Before any record: all of them.
  return utc_text(std::max<int64_t>(at, 0));
}

std::string utc_text(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  size_t from = 0;
  while (from < header.size()) {
    size_t end = header.find(';', from);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(from, end - from);
    from = end + 1;
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const size_t eq = pair.find('=');
    // Names must match exactly, and the first match wins. The pair is cut at its first '=', so a
    // value may itself hold '='.
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    std::string_view value = pair.substr(eq + 1);
    // A quoted value stands for what is between the quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  // The scheme's text includes its space, so "Bearerabc" does not match, and the scheme with
  // nothing after it is refused here.
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<std::string> token_refusal(const uint8_t* token, size_t n) {
  if (n < kMinTokenLength) {
    return "the token is shorter than " + std::to_string(kMinTokenLength) +
           " characters (make one with: openssl rand -hex 32)";
  }
  for (size_t i = 0; i < n; ++i) {
    if (!token_char(token[i])) {
      return "the token may hold only letters, digits and - . _ ~ / = (make one with: openssl "
             "rand -hex 32)";
    }
  }
  return std::nullopt;
}

std::optional<ListenAddress> parse_listen(std::string_view text, std::string& why) {
  const size_t colon = text.rfind(':');
  // Set in advance for both refusals below; cleared on success.
  why = "--listen wants ADDR:PORT with a numeric IPv4 address, such as 127.0.0.1:8080, not '" +
        std::string(text) + "'";
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::optional<long> port = parse_count(text.substr(colon + 1), 0, 65535);
  // inet_pton needs text ended by a NUL, which a string_view does not promise.
  const std::string address(text.substr(0, colon));
  in_addr a{};
  if (!port || inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
  why.clear();
  ListenAddress l;
  l.address = address;
  l.port = static_cast<int>(*port);
  l.loopback = (ntohl(a.s_addr) >> 24) == 127;
  return l;
}
