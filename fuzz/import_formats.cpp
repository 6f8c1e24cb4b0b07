// The import readers: format detection, the browser bookmark file, CSV, plain text and the JSON
// export, on any bytes (an uploaded file is whatever the user picked).
// Input: a first byte choosing the reader (0 bookmarks, 1 CSV, 2 text, 3 JSON, 4 detection
// first, as the upload does), then the file.
// Properties, for every reader: every field is valid UTF-8; every entry's URL is http or https,
// within MAX_URL_LENGTH, without blanks, and appears once; tags are non-empty, without commas,
// each once; a time is in the stored layout; every skip has a reason and a position; entries
// and skips are bounded by the input. Text, CSV and JSON: every line, record or element the
// reader saw is accounted for (an entry, a merged duplicate or a skip at its position), checked
// against a plain reference reading written here (for CSV, a reference split of quoted fields).
// The accepted entries, written out as a JSON export and read back, come back unchanged. Files
// that are not markup are read as UTF-8 when they are, whatever markup their text quotes.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "fetch/html.hpp"
#include "library/formats.hpp"

namespace {

using namespace bracken;
using library::Entry;
using library::Format;
using library::ParseResult;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "%Y-%m-%dT%H:%M:%S": the layout every stored time has, so that times compare as text.
bool stored_time(std::string_view t) {
  return t.size() == 19 && digits(t.substr(0, 4)) && t[4] == '-' && digits(t.substr(5, 2)) && t[7] == '-' &&
         digits(t.substr(8, 2)) && t[10] == 'T' && digits(t.substr(11, 2)) && t[13] == ':' &&
         digits(t.substr(14, 2)) && t[16] == ':' && digits(t.substr(17, 2));
}

void check_result(const ParseResult& r, std::size_t input_size) {
  std::set<std::string> urls;
  for (const Entry& e : r.entries) {
    FUZZ_CHECK(fuzz::valid_utf8(e.url) && fuzz::valid_utf8(e.title) && fuzz::valid_utf8(e.note) &&
                   fuzz::valid_utf8(e.saved_at),
               "an entry that is not UTF-8");
    FUZZ_CHECK(e.url.size() <= library::MAX_URL_LENGTH, "a URL over the limit");
    const std::string head = lower(e.url.substr(0, 8));
    FUZZ_CHECK(head.starts_with("http://") || head.starts_with("https://"), e.url);
    FUZZ_CHECK(std::none_of(e.url.begin(), e.url.end(), blank), "a URL with blanks");
    FUZZ_CHECK(urls.insert(e.url).second, "a URL taken twice");
    FUZZ_CHECK(e.saved_at.empty() || stored_time(e.saved_at), e.saved_at);
    std::set<std::string> tags;
    for (const auto& tag : e.tags) {
      FUZZ_CHECK(fuzz::valid_utf8(tag), "a tag that is not UTF-8");
      FUZZ_CHECK(!trimmed(tag).empty() && trimmed(tag).size() == tag.size(), "an empty or untrimmed tag");
      FUZZ_CHECK(tag.find(',') == std::string::npos, "a comma in a tag");
      FUZZ_CHECK(tags.insert(tag).second, "a tag given twice");
    }
  }
  for (const auto& s : r.skipped) {
    FUZZ_CHECK(s.position >= 1, "a skip without a position");
    FUZZ_CHECK(!library::describe(s.reason).empty(), "a skip without a reason");
    FUZZ_CHECK(fuzz::valid_utf8(s.what), "a skip's text that is not UTF-8");
  }
  FUZZ_CHECK(fuzz::valid_utf8(r.error), "an error that is not UTF-8");
  FUZZ_CHECK(r.entries.size() + r.skipped.size() <= input_size + 1, "more entries than the input holds");
}

// The accepted entries as a JSON export, read back: the same entries.
void check_round_trip(const ParseResult& r) {
  if (r.entries.empty()) return;
  nlohmann::json out = nlohmann::json::array();
  for (const Entry& e : r.entries)
    out.push_back({{"url", e.url}, {"title", e.title}, {"note", e.note}, {"tags", e.tags}, {"last_modified", e.saved_at}});
  const ParseResult back = library::parse_json_export(out.dump());
  FUZZ_CHECK(back.skipped.empty() && back.error.empty(), "accepted entries refused when read back");
  FUZZ_CHECK(back.entries == r.entries, "accepted entries changed when read back");
}

// What a reader saw, as a plain reading gives it: a position and the URL text it names.
struct Seen {
  std::size_t position;
  std::string url;
};

// Every item seen is an entry (first or merged) or a skip at its position, and every skip
// is one of them.
void check_accounting(const ParseResult& r, const std::vector<Seen>& seen) {
  std::set<std::string> urls;
  for (const Entry& e : r.entries) urls.insert(e.url);
  std::multiset<std::size_t> skipped;
  for (const auto& s : r.skipped) skipped.insert(s.position);
  std::set<std::string> taken;
  for (const Seen& s : seen) {
    const std::string url(trimmed(s.url));
    if (urls.contains(url)) {
      taken.insert(url);
      continue;
    }
    const auto it = skipped.find(s.position);
    FUZZ_CHECK(it != skipped.end(), "an item neither taken nor skipped");
    skipped.erase(it);
  }
  FUZZ_CHECK(skipped.empty(), "a skip for an item the reader did not see");
  FUZZ_CHECK(taken.size() == urls.size(), "an entry from no item");
}

// Plain text: every line that is not blank and not a "#" comment.
std::vector<Seen> text_lines(std::string_view text) {
  std::vector<Seen> seen;
  std::size_t number = 1, start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n') continue;
    const std::string_view line = trimmed(text.substr(start, i - start));
    if (!line.empty() && line.front() != '#') seen.push_back({number, std::string(line)});
    ++number;
    start = i + 1;
  }
  return seen;
}

// CSV as RFC 4180 reads it, leniently: fields split at commas outside double quotes, a quote
// pair inside quotes is one quote, a quote in the middle of an unquoted field is a character;
// records end at LF, CR LF or CR outside quotes. A record holding one blank field is no
// record. Each record keeps the line it starts on (lines inside quotes count their LFs).
struct CsvRecord {
  std::size_t line;
  std::vector<std::string> fields;
};

std::vector<CsvRecord> reference_csv(std::string_view text) {
  std::vector<CsvRecord> records;
  std::size_t line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    CsvRecord record{line, {}};
    bool end_of_record = false;
    while (!end_of_record) {
      std::string field;
      if (i < text.size() && text[i] == '"') {  // a quoted field, then whatever follows it
        ++i;
        while (i < text.size()) {
          if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
          } else if (text[i] == '"') {
            ++i;
            break;
          } else {
            if (text[i] == '\n') ++line;
            field += text[i++];
          }
        }
      }
      while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') field += text[i++];
      record.fields.push_back(field);
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      end_of_record = true;
      if (i < text.size()) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        ++i;
        ++line;
      }
    }
    if (!(record.fields.size() == 1 && trimmed(record.fields[0]).empty())) records.push_back(std::move(record));
  }
  return records;
}

bool url_header(std::string_view field) {
  const std::string h = lower(trimmed(field));
  return h == "url" || h == "href" || h == "link" || h == "address";
}

std::vector<Seen> csv_seen(std::string_view text) {
  const auto records = reference_csv(text);
  std::vector<Seen> seen;
  if (records.empty()) return seen;
  std::vector<std::size_t> url_columns;
  for (std::size_t c = 0; c < records.front().fields.size(); ++c)
    if (url_header(records.front().fields[c])) url_columns.push_back(c);
  const bool header = !url_columns.empty();
  if (!header) url_columns = {0};
  for (std::size_t r = header ? 1 : 0; r < records.size(); ++r) {
    std::string url;
    for (std::size_t c : url_columns)
      if (c < records[r].fields.size() && !records[r].fields[c].empty()) {
        url = records[r].fields[c];
        break;
      }
    seen.push_back({records[r].line, url});
  }
  return seen;
}

// JSON: every element of the array, by its position; its url when it is text.
std::vector<Seen> json_seen(const nlohmann::json& value) {
  std::vector<Seen> seen;
  std::size_t position = 0;
  for (const auto& element : value) {
    ++position;
    std::string url;
    if (element.is_object() && element.contains("url") && element["url"].is_string()) url = element["url"].get<std::string>();
    seen.push_back({position, url});
  }
  return seen;
}

std::size_t anchors(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '<' && (text[i + 1] == 'a' || text[i + 1] == 'A')) ++n;
  return n;
}

// The text of a file that is not markup: by its byte-order mark, else UTF-8 when it is valid
// UTF-8, else windows-1252; never by a declaration inside it.
std::string plain_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
    return fetch::decode_body(bytes, "");
  if (fuzz::valid_utf8(bytes)) return std::string(bytes);
  return fetch::decode_body(bytes, "text/plain; charset=windows-1252");
}

void read_as(Format format, std::string_view bytes) {
  const ParseResult r = library::parse_import(bytes, format);
  check_result(r, bytes.size());
  check_round_trip(r);
  const std::string text = format == Format::netscape ? fetch::decode_body(bytes, "") : plain_text(bytes);
  switch (format) {
    case Format::text: check_accounting(r, text_lines(text)); break;
    case Format::csv:
      check_accounting(r, csv_seen(text));
      FUZZ_CHECK(r.error.empty() == !reference_csv(text).empty(), "records found, or not, against the reference");
      break;
    case Format::json: {
      const auto value = nlohmann::json::parse(text, nullptr, false);
      const bool array = !value.is_discarded() && value.is_array();
      FUZZ_CHECK(array == r.error.empty(), "an error for an array, or none for something else");
      if (array) check_accounting(r, json_seen(value));
      else FUZZ_CHECK(r.entries.empty() && r.skipped.empty(), "entries from something that is not an array");
      break;
    }
    case Format::netscape:
      FUZZ_CHECK(r.entries.size() + r.skipped.size() <= anchors(text), "more links than anchors");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const unsigned choice = data[0] % 5;
  if (choice < 4) {
    read_as(static_cast<Format>(choice), bytes);
    return 0;
  }
  switch (library::detect_format(bytes)) {
    case library::Detected::netscape: read_as(Format::netscape, bytes); break;
    case library::Detected::csv:
      read_as(Format::csv, bytes);
      FUZZ_CHECK(library::parse_csv(bytes).error.empty(), "detected as CSV, but no records");
      break;
    case library::Detected::text: read_as(Format::text, bytes); break;
    case library::Detected::json:
      read_as(Format::json, bytes);
      FUZZ_CHECK(library::parse_json_export(bytes).error.empty(), "detected as JSON, but not an array");
      break;
    case library::Detected::unsure: break;
  }
  return 0;
}
