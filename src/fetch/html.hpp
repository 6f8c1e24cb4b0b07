// What a fetched page is turned into: the body bytes decoded to UTF-8 text (decode_body),
// then parsed and read for its title, visible text, meta description and same-site links
// (extract_page). Also the RFC 3986 reference resolution that links and redirects use.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace bracken::fetch {

// Link endings that are never stored (compared with the link lower-cased).
inline constexpr std::array<std::string_view, 14> SKIP_EXT = {
    ".png", ".jpg", ".jpeg", ".gif", ".svg", ".pdf", ".zip",
    ".mp3", ".mp4", ".css", ".js", ".ico", ".xml", ".json"};

// Path fragments of wiki namespace pages (compared with the link's path lower-cased).
inline constexpr std::array<std::string_view, 8> WIKI_PATH_FRAGMENTS = {
    "/special:", "/talk:", "/user:", "/wikipedia:", "/help:", "/portal:", "/file:", "/category:"};

// Elements that are dropped, with everything inside them, before the title and text are read.
inline constexpr std::array<std::string_view, 7> REMOVED_ELEMENTS = {
    "script", "style", "nav", "footer", "header", "noscript", "aside"};

// Longest link label kept, in characters.
inline constexpr std::size_t MAX_LABEL_CHARS = 200;

// How long one page may take to parse. Markup nested tens of thousands of levels deep makes
// the parser's work grow with the square of the depth; past this limit the page is refused.
inline constexpr std::chrono::seconds PARSE_TIME_LIMIT{10};

struct Link {
  std::string url;  // resolved against the final URL, without fragment; not cleaned
  std::string label;

  friend bool operator==(const Link&, const Link&) = default;
};

// What a page yields: the fetch result of fetch_page.
struct ExtractedPage {
  std::string title;  // the final URL when the page has no usable title
  std::string body;  // visible text pieces joined with single blanks
  std::vector<Link> links;  // same-site links in document order, each URL once
  std::string description;  // the meta description, possibly empty
};

// Turns a response body into UTF-8 text. The character set comes from the charset parameter
// of `content_type`, else a byte-order mark (UTF-8, UTF-16LE, UTF-16BE), else a <meta charset>
// or http-equiv Content-Type declaration in the first 1024 bytes, else UTF-8 when the bytes
// are valid UTF-8, else windows-1252. A name no decoder knows falls through to the next
// source. Undecodable bytes become U+FFFD; the result is always valid UTF-8, without a BOM.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// Parses `html` (UTF-8) leniently and reads title, text, description and links as seen from
// `final_url`, the URL the page was fetched from. Never fails on malformed, binary or deeply
// nested input, except that a parse running past `time_limit` throws FetchError.
ExtractedPage extract_page(std::string_view html, std::string_view final_url,
                           std::chrono::milliseconds time_limit = PARSE_TIME_LIMIT);

// RFC 3986 reference resolution (strict: a scheme in the reference always counts), with the
// dot segments removed. `ref` is first trimmed of leading and trailing C0 controls and blanks,
// and tabs and line breaks inside it are dropped, as browsers read href values.
std::string resolve_reference(std::string_view base, std::string_view ref);

}  // namespace bracken::fetch
