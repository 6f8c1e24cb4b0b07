// Reading a fetched page: the body bytes and the Content-Type value turned into text
// (decode_body), then into title, visible text, description and same-site links
// (extract_page). Input: one byte choosing the URL the page was fetched from, then the
// Content-Type value, a NUL, and the body bytes.
// Properties: every field valid UTF-8; the decoded text at most twelve bytes per input byte
// (see below) and without a byte-order mark; each output field bounded by a small multiple of
// the decoded text; at most one link per href in the text, each link same-site (http or https,
// the network location of the page's URL), without fragment or query, not the page itself, not
// a skipped ending or wiki namespace page, taken once, with a label of 1 to MAX_LABEL_CHARS
// characters. Time and memory per input are judged by libFuzzer's -timeout and -rss_limit_mb
// (html_extract.options).
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "check.hpp"
#include "fetch/errors.hpp"
#include "fetch/html.hpp"
#include "util/text.hpp"
#include "util/uri.hpp"

namespace {

constexpr std::string_view FINAL_URLS[] = {
    "https://example.com/a/b.html",
    "https://example.com",
    "http://user@example.com:8080/dir/",
    "https://[2001:db8::1]/x;p/y",
};

std::size_t count_ci(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    if (bracken::util::iequals(text.substr(i, word.size()), word)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bracken;
  if (size == 0) return 0;
  const std::string_view final_url = FINAL_URLS[data[0] % std::size(FINAL_URLS)];
  const auto [content_type, body] = fuzz::split_at_nul(fuzz::as_text(data + 1, size - 1));

  const std::string text = fetch::decode_body(body, content_type);
  FUZZ_CHECK(fuzz::valid_utf8(text), "decoded text is not UTF-8");
  FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"), "decoded text keeps a byte-order mark");
  // Three bytes per input byte for the common charsets (one byte to U+FFFD or to a letter of
  // the BMP); twelve for the worst one a name can pick: a TSCII byte stands for up to four
  // Tamil letters of three bytes each.
  FUZZ_CHECK(text.size() <= 12 * body.size(), "decoded text over twelve bytes per input byte");

  fetch::ExtractedPage page;
  try {
    page = fetch::extract_page(text, final_url);
  } catch (const fetch::FetchError&) {
    return 0;  // refused as too complex or too large to parse: allowed
  }
  // Entity and NUL replacements grow a byte into at most three; pieces gain one blank each.
  const std::size_t bound = 4 * text.size() + 16;
  FUZZ_CHECK(fuzz::valid_utf8(page.title), "title is not UTF-8");
  FUZZ_CHECK(page.title == final_url || page.title.size() <= bound, "title too long");
  FUZZ_CHECK(fuzz::valid_utf8(page.body), "body is not UTF-8");
  FUZZ_CHECK(page.body.size() <= bound, "body too long");
  FUZZ_CHECK(fuzz::valid_utf8(page.description), "description is not UTF-8");
  FUZZ_CHECK(page.description.size() <= bound, "description too long");

  FUZZ_CHECK(page.links.size() <= count_ci(text, "href"), "more links than hrefs");
  const util::UriParts site = util::split_uri(final_url);
  std::set<std::string> seen;
  for (const fetch::Link& link : page.links) {
    FUZZ_CHECK(fuzz::valid_utf8(link.url), "link is not UTF-8");
    FUZZ_CHECK(fuzz::valid_utf8(link.label), "label is not UTF-8");
    const util::UriParts parts = util::split_uri(link.url);
    const std::string scheme = util::ascii_lower(parts.scheme.value_or(""));
    FUZZ_CHECK((scheme == "http" || scheme == "https") && parts.authority == site.authority,
               "link to another site: " + link.url);
    FUZZ_CHECK(!parts.fragment && (!parts.query || parts.query->empty()), "link with fragment or query: " + link.url);
    FUZZ_CHECK(link.url.find("action=") == std::string::npos, "action link kept: " + link.url);
    FUZZ_CHECK(link.url != final_url, "the page itself as a link");
    FUZZ_CHECK(link.url.find_first_of("\t\r\n") == std::string::npos, "link with a tab or line break");
    FUZZ_CHECK(seen.insert(link.url).second, "link taken twice: " + link.url);
    const std::string lower = util::ascii_lower(link.url);
    for (std::string_view ext : fetch::SKIP_EXT) FUZZ_CHECK(!lower.ends_with(ext), "skipped ending kept: " + link.url);
    const std::string path = util::ascii_lower(parts.path);
    for (std::string_view wiki : fetch::WIKI_PATH_FRAGMENTS)
      FUZZ_CHECK(path.find(wiki) == std::string::npos, "wiki namespace page kept: " + link.url);
    const std::size_t chars = util::char_count(link.label);
    FUZZ_CHECK(chars >= 1 && chars <= fetch::MAX_LABEL_CHARS, "label length out of bounds: " + link.label);
    FUZZ_CHECK(link.url.size() <= final_url.size() + 3 * text.size() + 2, "link longer than its parts");
  }
  return 0;
}
