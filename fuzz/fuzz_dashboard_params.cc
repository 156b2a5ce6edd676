// Feeds arbitrary text to the dashboard's readings of what clients send: a
// query string, a time, counts, a Cookie and an Authorization header, a
// token and a listen address. Each either refuses or gives a value that
// holds what it promises.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dashboard/params.h"
#include "fuzz/fuzz_util.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;

  if (const auto params = parse_query(text, why)) {
    for (const auto& [name, value] : *params) {
      check(name.find('\0') == std::string::npos && value.find('\0') == std::string::npos);
      check(name.size() <= size && value.size() <= size);
    }
  } else {
    check(!why.empty());
  }

  if (const auto since = parse_since(text, why)) {
    // Canonical: read again, the same.
    check(since->size() == 20 && (*since)[10] == 'T' && since->back() == 'Z');
    std::string again_why;
    const auto again = parse_since(*since, again_why);
    check(again && *again == *since);
  } else {
    check(!why.empty());
  }

  if (const auto n = parse_count(text, 1, 1000)) check(*n >= 1 && *n <= 1000);

  if (const auto value = cookie_value(text, "flasher_dashboard_token")) {
    check(value->data() >= text.data() && value->data() + value->size() <= text.data() + size);
  }
  if (const auto token = bearer_token(text)) {
    check(!token->empty() && token->data() + token->size() <= text.data() + size);
  }
  if (!token_refusal(data, size)) check(size >= kMinTokenLength);

  if (const auto at = parse_listen(text, why)) check(at->port >= 0 && at->port <= 65535);
  return 0;
}
