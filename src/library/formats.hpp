// Reading the files people bring their collections in: a browser's bookmark file (the HTML
// "Netscape" format), the CSV of read-it-later services, plain text with one URL per line, and
// Bracken's own JSON export. Pure functions over bytes: no I/O, no database, no network.
//
// Every entry that is not taken is reported with its reason; nothing is cut short silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bracken::library {

// A URL longer than this is not taken. Browsers and servers commonly refuse request targets
// past 8 KiB, so such an entry could never be fetched; in practice it is a data: URL or
// tracking junk pasted into a bookmark.
inline constexpr std::size_t MAX_URL_LENGTH = 8192;

enum class Format { netscape, csv, text, json };

// What content-based detection makes of a file: one format, or `unsure` when the content fits
// none of them well enough to guess (the user then chooses).
enum class Detected { netscape, csv, text, json, unsure };

// One bookmark as the file gives it. Text is UTF-8; tags are as written (the tag rules of the
// store lower-case and trim them later). `saved_at` is a local timestamp in the layout
// "%Y-%m-%dT%H:%M:%S", empty when the file gives no time.
struct Entry {
  std::string url;
  std::string title;
  std::string note;
  std::vector<std::string> tags;
  std::string saved_at;
  friend bool operator==(const Entry&, const Entry&) = default;
};

enum class SkipReason {
  no_url,              // the entry names no URL
  url_too_long,        // longer than MAX_URL_LENGTH
  unsupported_scheme,  // not http or https (javascript:, place:, data:, file:, ...)
  not_a_url,           // a line or field that is not a web address
  bad_entry,           // a JSON element that is not an object with a text `url`
};

struct Skipped {
  std::size_t position;  // 1-based: the line (text, CSV record) or element (JSON) or link (bookmarks)
  SkipReason reason;
  std::string what;  // the offending text, cut to 200 characters for display
};

struct ParseResult {
  std::vector<Entry> entries;  // in file order, each URL once (later duplicates merged in)
  std::vector<Skipped> skipped;
  std::string error;  // non-empty when the file as a whole could not be read in this format
};

// Guesses the format from the content (a byte-order mark and leading blanks are skipped).
Detected detect_format(std::string_view bytes);

// Reads `bytes` as `format`. The character set is the declared one (byte-order mark, or a
// meta declaration in a bookmark file), else UTF-8 when the bytes are valid UTF-8, else
// windows-1252 (a superset of Latin-1).
ParseResult parse_import(std::string_view bytes, Format format);

ParseResult parse_netscape(std::string_view bytes);
ParseResult parse_csv(std::string_view bytes);
ParseResult parse_text(std::string_view bytes);
ParseResult parse_json_export(std::string_view bytes);

// The text a person reads for a skip reason ("URL longer than 8192 characters").
std::string_view describe(SkipReason reason);
std::string_view format_name(Format format);
std::optional<Format> format_from_name(std::string_view name);

// Seconds since the epoch as a local timestamp ("%Y-%m-%dT%H:%M:%S"). Values in milliseconds or
// microseconds (some exporters write those) are recognised by their size.
std::string timestamp_from_epoch(std::int64_t value);

// "&amp;", "&#233;", "&eacute;" and the like replaced by their characters; unknown names stay.
std::string decode_entities(std::string_view text);

}  // namespace bracken::library
