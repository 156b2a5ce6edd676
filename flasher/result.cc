#include "flasher/result.h"

#include <cstddef>
#include <iterator>

namespace {

// In the order of the enumeration.
constexpr const char* kWords[] = {"done",    "bad-ack", "hung-up",   "stalled",
                                  "aborted", "killed",  "timed-out", "interrupted"};
static_assert(std::size(kWords) == static_cast<size_t>(Result::kInterrupted) + 1,
              "a word for every result");

}  // namespace

const char* result_text(Result r) {
  const size_t i = static_cast<size_t>(r);
  return i < std::size(kWords) ? kWords[i] : "aborted";  // no other value is made
}
