// The one splitter of URI references (RFC 3986, section 3) shared by the front end, URL
// normalisation and link extraction. It only cuts: nothing is decoded, checked or lower-cased.
#pragma once

#include <optional>
#include <string_view>

namespace bracken::util {

// The five components of a URI reference, as views into the text that was split. An absent
// component (no ":" scheme, no "//" authority, no "?", no "#") is nullopt; a present one may
// be empty ("http://h?" has an empty query).
struct UriParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// A scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_uri_scheme(std::string_view text);

// Splits `reference`; the result points into it.
UriParts split_uri(std::string_view reference);

// A path cut before the parameters of its last segment: "/a;b/c;d" -> {"/a;b/c", "d"}.
// `params` is nullopt when the last segment has no ";".
struct PathParams {
  std::string_view path;
  std::optional<std::string_view> params;
};
PathParams split_path_params(std::string_view path);

}  // namespace bracken::util
