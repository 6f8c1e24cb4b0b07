// The one form under which a page is saved. Input: a URL. No DNS: a name resolves or not by a
// fixed hash of it (stand_in_resolver.hpp), so the "www." test answers the same every time.
// Properties: the only failure is TargetCheckError (a malformed port); cleaning a cleaned URL
// gives it back; forms of the URL that look up the same clean to the same text (a fragment, a
// tracking parameter, user information, the scheme's letter case, http for https when no port
// is given); the query comes out percent-encoded ASCII with only "=" and "&" between; valid
// UTF-8 in gives valid UTF-8 out; an http(s) URL comes out as https:// with the host it went in
// with (less a "www."), and reads back with that host; clean_shown_url agrees except for "www.".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "fetch/errors.hpp"
#include "fetch/url.hpp"
#include "stand_in_resolver.hpp"
#include "util/text.hpp"
#include "util/uri.hpp"

namespace {

std::optional<std::string> clean(std::string_view url) {
  try {
    return bracken::fetch::clean_url(url);
  } catch (const bracken::fetch::TargetCheckError&) {
    return std::nullopt;
  }
}

bool query_chars_ok(std::string_view q) {
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-' || c == '~' || c == '=' || c == '&';
    if (plain) continue;
    if (c != '%' || q.size() - i < 3) return false;
    for (int k = 1; k <= 2; ++k) {
      const char h = q[i + k];
      if (!((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'))) return false;
    }
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bracken;
  fuzz::StandInResolver& resolver = fuzz::install_stand_in_resolver();
  resolver.use_script = false;
  resolver.calls.clear();
  const std::string_view url = fuzz::as_text(data, size);

  const std::optional<std::string> once = clean(url);
  if (!once) {
    // A malformed port: shown URLs refuse it the same way.
    bool refused = false;
    try {
      fetch::clean_shown_url(url);
    } catch (const fetch::TargetCheckError&) {
      refused = true;
    }
    FUZZ_CHECK(refused, "clean_shown_url accepts a port clean_url refuses");
    return 0;
  }
  const std::optional<std::string> twice = clean(*once);
  FUZZ_CHECK(twice.has_value(), "a cleaned URL no longer cleans: " + *once);
  FUZZ_CHECK(*twice == *once, "not idempotent: " + *once + " -> " + *twice);

  if (fuzz::valid_utf8(url)) FUZZ_CHECK(fuzz::valid_utf8(*once), "valid UTF-8 in, invalid out");
  FUZZ_CHECK(once->find('#') == std::string::npos, "a fragment survived");
  const std::size_t question = once->find('?');
  if (question != std::string::npos) {
    const std::string_view query = std::string_view(*once).substr(question + 1);
    FUZZ_CHECK(!query.empty() && query_chars_ok(query), "query not percent-encoded: " + *once);
  }

  const fetch::ParsedUrl in = fetch::_parse_url(url);
  const bool http = in.scheme == "http" || in.scheme == "https";
  if (http) {
    FUZZ_CHECK(once->starts_with("https://"), "http(s) not written as https://: " + *once);
    const fetch::ParsedUrl out = fetch::_parse_url(*once);
    const bool www_dropped = in.host.starts_with("www.") && out.host == in.host.substr(4);
    FUZZ_CHECK(out.host == in.host || www_dropped, "host changed: " + in.host + " -> " + out.host);
    FUZZ_CHECK(out.params.empty() && out.fragment.empty(), "path parameters survived: " + *once);
  }
  if (!in.host.starts_with("www.")) {
    FUZZ_CHECK(fetch::clean_shown_url(url) == *once, "clean_shown_url differs without a www.");
  }

  // Forms that look up the same.
  const std::string_view no_fragment = url.substr(0, url.find('#'));
  std::string with_fragment = std::string(url) + "#frag";
  FUZZ_CHECK(clean(with_fragment) == once, "a fragment changed the result");
  const bool has_query = no_fragment.find('?') != std::string_view::npos;
  std::string tracked = std::string(no_fragment) + (has_query ? "&utm_source=x&fbclid=1" : "?utm_source=x");
  FUZZ_CHECK(clean(tracked) == once, "a tracking parameter changed the result: " + tracked);

  const util::UriParts parts = util::split_uri(url);
  if (parts.scheme) {
    std::string shouted(url);
    for (std::size_t i = 0; i < parts.scheme->size(); ++i)
      if (shouted[i] >= 'a' && shouted[i] <= 'z') shouted[i] = static_cast<char>(shouted[i] - 32);
    FUZZ_CHECK(clean(shouted) == once, "the scheme's letter case changed the result");
    if (http && !in.port) {
      std::string other = (in.scheme == "http" ? "https" : "http") + std::string(url.substr(parts.scheme->size()));
      FUZZ_CHECK(clean(other) == once, "http and https differ: " + other);
    }
  }
  if (parts.authority) {
    const std::size_t at = static_cast<std::size_t>(parts.authority->data() - url.data());
    std::string with_user = std::string(url.substr(0, at)) + "user:pw@" + std::string(url.substr(at));
    FUZZ_CHECK(clean(with_user) == once, "user information changed the result: " + with_user);
  }
  return 0;
}
