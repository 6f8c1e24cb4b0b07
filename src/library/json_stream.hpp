// Reading a large JSON object without holding all of it parsed: a parsed document takes several
// times the memory of its text (a friend's site list at the 64 MiB cap would need about 230 MB
// more), while its records are wanted one at a time.
//
// Thread-safety: pure functions. Errors: JsonStreamError.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>
#include <string_view>

namespace bracken::library {

// The text is not JSON, or its top level is not an object.
struct JsonStreamError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads `text`, one JSON object, and hands each element of its array member `streamed` to
// `on_element` as soon as the element is complete, instead of keeping it. Returns the rest of
// the object, in which `streamed`, when it is an array, stays as an empty array (any other value
// is kept as it is, for the caller to refuse). Elements of a second member of that name are
// handed over as well. An exception from `on_element` ends the reading and reaches the caller.
nlohmann::ordered_json read_json_streaming(std::string_view text, std::string_view streamed,
                                           const std::function<void(nlohmann::ordered_json&&)>& on_element);

}  // namespace bracken::library
