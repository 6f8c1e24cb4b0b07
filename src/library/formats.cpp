#include "library/formats.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <unordered_map>
#include <utility>

#include "fetch/html.hpp"
#include "util/links.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace bracken::library {

namespace {

constexpr std::size_t SHOWN_CHARS = 200;  // of an offending text, in a skip report

bool is_space(char c) { return util::is_blank(c); }

std::string lower(std::string_view s) { return util::ascii_lower(s); }

// Runs of blanks become one blank; blanks at both ends go.
std::string collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (char c : text) {
    if (is_space(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Code points that text cannot hold (NUL, surrogates, beyond U+10FFFF) become U+FFFD.
void append_code_point(std::string& out, char32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  util::append_utf8(out, cp);
}

// The named references bookmark exporters and hand-edited files actually use.
const std::unordered_map<std::string_view, char32_t>& named_entities() {
  static const std::unordered_map<std::string_view, char32_t> names = {
      {"amp", '&'},       {"lt", '<'},         {"gt", '>'},         {"quot", '"'},      {"apos", '\''},
      {"nbsp", 0xA0},     {"copy", 0xA9},      {"reg", 0xAE},       {"trade", 0x2122},  {"hellip", 0x2026},
      {"mdash", 0x2014},  {"ndash", 0x2013},   {"laquo", 0xAB},     {"raquo", 0xBB},    {"lsquo", 0x2018},
      {"rsquo", 0x2019},  {"ldquo", 0x201C},   {"rdquo", 0x201D},   {"middot", 0xB7},   {"bull", 0x2022},
      {"eacute", 0xE9},   {"egrave", 0xE8},    {"ecirc", 0xEA},     {"aacute", 0xE1},   {"agrave", 0xE0},
      {"acirc", 0xE2},    {"auml", 0xE4},      {"ouml", 0xF6},      {"uuml", 0xFC},     {"Auml", 0xC4},
      {"Ouml", 0xD6},     {"Uuml", 0xDC},      {"szlig", 0xDF},     {"ccedil", 0xE7},   {"ntilde", 0xF1},
      {"oacute", 0xF3},   {"iacute", 0xED},    {"uacute", 0xFA},    {"euro", 0x20AC},   {"pound", 0xA3},
      {"deg", 0xB0},      {"times", 0xD7},     {"Eacute", 0xC9},    {"aring", 0xE5},    {"oslash", 0xF8},
  };
  return names;
}

// Reads a URL as an entry's address: the reason it cannot be one, or nothing.
std::optional<SkipReason> url_problem(std::string_view url) {
  if (url.empty()) return SkipReason::no_url;
  if (url.size() > MAX_URL_LENGTH) return SkipReason::url_too_long;
  const auto colon = url.find(':');
  // A scheme is a letter followed by letters, digits, "+", "-" and ".".
  const bool has_scheme =
      colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url.front())) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!has_scheme) return SkipReason::not_a_url;
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return SkipReason::unsupported_scheme;
  // A blank inside the address means the field holds more than one address.
  const bool blanks = std::any_of(url.begin(), url.end(), [](char c) { return is_space(c); });
  if (blanks || !util::is_http_url(url)) return SkipReason::not_a_url;
  return std::nullopt;
}

// The text of a file that is not markup (CSV, text, JSON): a byte-order mark says which
// encoding; otherwise UTF-8 when the bytes are valid UTF-8, else windows-1252. Unlike a page or
// a bookmark file, such a file declares nothing inside it: a <meta charset> in a note or title
// is just text and must not change how the whole file reads.
std::string decode_plain(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
    return fetch::decode_body(bytes, "");
  std::string text = util::utf8_sanitize(bytes);
  if (text.size() == bytes.size() && text == bytes) return text;
  return fetch::decode_body(bytes, "text/plain; charset=windows-1252");
}

std::string shown(std::string_view text) { return std::string(util::char_prefix(text, SHOWN_CHARS)); }

// Collects entries, merging a URL seen again into its first entry: tags joined (each once),
// the first non-empty title and note kept, the earliest time kept.
class Collector {
 public:
  explicit Collector(ParseResult& out) : out_(out) {}

  void add(std::size_t position, Entry entry) {
    entry.url = std::string(util::trim(entry.url));
    if (auto problem = url_problem(entry.url)) {
      out_.skipped.push_back({position, *problem, shown(entry.url.empty() ? entry.title : entry.url)});
      return;
    }
    entry.title = collapse_blanks(entry.title);
    entry.note = std::string(util::trim(entry.note));
    std::vector<std::string> tags;
    for (auto& tag : entry.tags) {
      // A comma separates tags in the store's tag strings, so it cannot be part of a name.
      std::replace(tag.begin(), tag.end(), ',', ' ');
      std::string t = collapse_blanks(tag);
      if (!t.empty() && std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(std::move(t));
    }
    entry.tags = std::move(tags);

    auto [it, fresh] = seen_.try_emplace(entry.url, out_.entries.size());
    if (fresh) {
      out_.entries.push_back(std::move(entry));
      return;
    }
    Entry& first = out_.entries[it->second];
    if (first.title.empty()) first.title = entry.title;
    if (first.note.empty()) first.note = entry.note;
    for (auto& tag : entry.tags)
      if (std::find(first.tags.begin(), first.tags.end(), tag) == first.tags.end()) first.tags.push_back(tag);
    if (!entry.saved_at.empty() && (first.saved_at.empty() || entry.saved_at < first.saved_at))
      first.saved_at = entry.saved_at;
  }

 private:
  ParseResult& out_;
  std::unordered_map<std::string, std::size_t> seen_;
};

// ---- bookmark files -------------------------------------------------------------------------

struct Tag {
  std::string name;  // lower-case, without "/"
  bool closing = false;
  std::map<std::string, std::string> attributes;  // names lower-case, values decoded
};

// Reads the tag that starts at text[i] == '<'; sets i past its ">". Comments and declarations
// give an empty name.
Tag read_tag(std::string_view text, std::size_t& i) {
  Tag tag;
  if (text.substr(i, 4) == "<!--") {
    const auto end = text.find("-->", i + 4);
    i = end == std::string_view::npos ? text.size() : end + 3;
    return tag;
  }
  std::size_t p = i + 1;
  if (p < text.size() && (text[p] == '!' || text[p] == '?')) {
    const auto end = text.find('>', p);
    i = end == std::string_view::npos ? text.size() : end + 1;
    return tag;
  }
  if (p < text.size() && text[p] == '/') {
    tag.closing = true;
    ++p;
  }
  const std::size_t name_start = p;
  while (p < text.size() && std::isalnum(static_cast<unsigned char>(text[p]))) ++p;
  tag.name = lower(text.substr(name_start, p - name_start));
  // Attributes: name, optionally "=" and a value in double, single or no quotes.
  while (p < text.size() && text[p] != '>') {
    if (is_space(text[p]) || text[p] == '/') {
      ++p;
      continue;
    }
    const std::size_t a = p;
    while (p < text.size() && !is_space(text[p]) && text[p] != '=' && text[p] != '>') ++p;
    std::string name = lower(text.substr(a, p - a));
    while (p < text.size() && is_space(text[p])) ++p;
    std::string value;
    if (p < text.size() && text[p] == '=') {
      ++p;
      while (p < text.size() && is_space(text[p])) ++p;
      if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
        const char quote = text[p];
        const auto close = text.find(quote, p + 1);
        const std::size_t end = close == std::string_view::npos ? text.size() : close;
        value = decode_entities(text.substr(p + 1, end - p - 1));
        p = end == text.size() ? end : end + 1;
      } else {
        const std::size_t v = p;
        while (p < text.size() && !is_space(text[p]) && text[p] != '>') ++p;
        value = decode_entities(text.substr(v, p - v));
      }
    }
    if (!name.empty()) tag.attributes.try_emplace(std::move(name), std::move(value));
  }
  i = p < text.size() ? p + 1 : text.size();
  return tag;
}

std::string attribute(const Tag& tag, const std::string& name) {
  const auto it = tag.attributes.find(name);
  return it == tag.attributes.end() ? std::string() : it->second;
}

std::vector<std::string> split_tags(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find_first_of(separators, start);
    const std::string_view piece = util::trim(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string epoch_attribute(const Tag& tag, const std::string& name) {
  const auto value = util::parse_integer(attribute(tag, name));
  return value && *value > 0 ? timestamp_from_epoch(*value) : std::string();
}

// ---- CSV ------------------------------------------------------------------------------------

// RFC 4180 records: fields separated by ",", records by CR LF or LF; a field in double quotes
// may hold commas, line breaks and doubled quotes. Each record remembers its first line.
struct Record {
  std::size_t line;
  std::vector<std::string> fields;
};

std::vector<Record> csv_records(std::string_view text) {
  std::vector<Record> records;
  Record current{1, {}};
  std::string field;
  bool quoted = false, field_started = false;
  std::size_t line = 1;
  auto end_field = [&] {
    current.fields.push_back(std::move(field));
    field.clear();
    field_started = false;
  };
  auto end_record = [&] {
    end_field();
    const bool blank = current.fields.size() == 1 && util::trim(current.fields[0]).empty();
    if (!blank) records.push_back(std::move(current));
    current = Record{line, {}};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        if (c == '\n') ++line;
        field.push_back(c);
      }
      continue;
    }
    if (c == '"' && !field_started) {
      quoted = field_started = true;
    } else if (c == ',') {
      end_field();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++line;
      end_record();
    } else {
      field_started = true;
      field.push_back(c);
    }
  }
  if (!field.empty() || !current.fields.empty() || field_started) end_record();
  return records;
}

// A CSV time: seconds since the epoch, or a date written "YYYY-MM-DD", optionally followed by
// "T" or a blank and "HH:MM" or "HH:MM:SS". Anything else gives no time.
std::string csv_time(std::string_view text) {
  text = util::trim(text);
  if (text.empty()) return {};
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const auto value = util::parse_integer(text);
    return value && *value > 0 ? timestamp_from_epoch(*value) : std::string();
  }
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > text.size()) return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(at + n),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!(digits(0, 4) && text.size() >= 10 && text[4] == '-' && digits(5, 2) && text[7] == '-' && digits(8, 2))) return {};
  std::string out(text.substr(0, 10));
  if (text.size() >= 16 && (text[10] == 'T' || text[10] == ' ') && digits(11, 2) && text[13] == ':' && digits(14, 2)) {
    out += "T" + std::string(text.substr(11, 5));
    out += text.size() >= 19 && text[16] == ':' && digits(17, 2) ? std::string(text.substr(16, 3)) : ":00";
  } else {
    out += "T00:00:00";
  }
  return out;
}

enum class Column { url, title, time, tags, folder, note, other };

Column column_of(std::string_view header) {
  const std::string h = lower(util::trim(header));
  static const std::map<std::string, Column, std::less<>> names = {
      {"url", Column::url},          {"href", Column::url},         {"link", Column::url},
      {"address", Column::url},      {"title", Column::title},      {"name", Column::title},
      {"time_added", Column::time},  {"time added", Column::time},  {"added", Column::time},
      {"created", Column::time},     {"timestamp", Column::time},   {"date", Column::time},
      {"date added", Column::time},  {"add_date", Column::time},    {"tags", Column::tags},
      {"tag", Column::tags},         {"labels", Column::tags},      {"folder", Column::folder},
      {"note", Column::note},        {"notes", Column::note},       {"description", Column::note},
      {"excerpt", Column::note},     {"comment", Column::note},     {"selection", Column::note},
  };
  const auto it = names.find(h);
  return it == names.end() ? Column::other : it->second;
}

bool is_web_url(std::string_view text) {
  text = util::trim(text);
  return util::is_http_url(text) && std::none_of(text.begin(), text.end(), [](char c) { return is_space(c); });
}

}  // namespace

std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const auto semi = text.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back('&');
      continue;
    }
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      char32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) {
          ok = false;
          break;
        }
        // Past the last code point it stays past it (and becomes U+FFFD), without overflowing.
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
      }
      if (ok) {
        append_code_point(out, cp);
        i = semi;
        continue;
      }
    } else if (const auto it = named_entities().find(name); it != named_entities().end()) {
      append_code_point(out, it->second);
      i = semi;
      continue;
    }
    out.push_back('&');
  }
  return out;
}

std::string timestamp_from_epoch(std::int64_t value) {
  // Seconds reach 1e11 only in the year 5138; larger values are milliseconds or microseconds.
  if (value >= 100000000000000LL) value /= 1000000;
  else if (value >= 100000000000LL) value /= 1000;
  const auto when = static_cast<std::time_t>(value);
  std::tm tm{};
  if (!::localtime_r(&when, &tm)) return {};
  // Stored times are compared as text, which orders them only with four-digit years: a time
  // past the year 9999 (a number far too large for any clock) is no time.
  if (tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 1) return {};
  char buffer[32];
  if (std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return {};
  return buffer;
}

std::string_view describe(SkipReason reason) {
  switch (reason) {
    case SkipReason::no_url: return "no URL";
    case SkipReason::url_too_long: return "URL longer than 8192 characters";
    case SkipReason::unsupported_scheme: return "not a web address (only http and https are fetched)";
    case SkipReason::not_a_url: return "not a web address";
    case SkipReason::bad_entry: return "not an object with a text url";
  }
  return "";
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::netscape: return "bookmarks";
    case Format::csv: return "csv";
    case Format::text: return "text";
    case Format::json: return "json";
  }
  return "";
}

std::optional<Format> format_from_name(std::string_view name) {
  for (Format f : {Format::netscape, Format::csv, Format::text, Format::json})
    if (format_name(f) == name) return f;
  return std::nullopt;
}

Detected detect_format(std::string_view bytes) {
  const std::string text = decode_plain(bytes.substr(0, 1 << 16));
  std::string_view s = text;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  if (s.empty()) return Detected::unsure;

  if (s.front() == '[' || s.front() == '{') {
    // Only a whole array is an export; parse all of it to be sure.
    const auto value = nlohmann::json::parse(decode_plain(bytes), nullptr, false);
    return !value.is_discarded() && value.is_array() ? Detected::json : Detected::unsure;
  }
  const std::string head = lower(s.substr(0, 8192));
  if (head.find("<!doctype netscape-bookmark-file") != std::string::npos) return Detected::netscape;
  if (head.find("<dt>") != std::string::npos && head.find("<a ") != std::string::npos) return Detected::netscape;
  if (s.front() == '<') return Detected::unsure;

  // Line-based formats, judged on the first 100 lines that are not blank.
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < s.size() && lines.size() < 100;) {
    const auto end = s.find('\n', pos);
    const std::string_view line = util::trim(s.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (!line.empty() && !line.starts_with('#')) lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (lines.empty()) return Detected::unsure;
  // A comma in every line's address would be odd: lines with commas are judged as CSV below.
  const auto url_lines = std::count_if(lines.begin(), lines.end(), [](std::string_view l) {
    return is_web_url(l) && l.find(',') == std::string_view::npos;
  });
  if (static_cast<std::size_t>(url_lines) == lines.size()) return Detected::text;

  if (lines.front().find(',') != std::string_view::npos) {
    const auto records = csv_records(s.substr(0, 65536));
    if (!records.empty()) {
      for (const auto& field : records.front().fields)
        if (column_of(field) == Column::url) return Detected::csv;
      std::size_t with_url = 0;
      for (const auto& record : records)
        if (std::any_of(record.fields.begin(), record.fields.end(), [](const std::string& f) { return is_web_url(f); }))
          ++with_url;
      if (records.size() >= 1 && with_url * 2 >= records.size() && with_url > 0) return Detected::csv;
    }
  }
  return Detected::unsure;
}

ParseResult parse_import(std::string_view bytes, Format format) {
  switch (format) {
    case Format::netscape: return parse_netscape(bytes);
    case Format::csv: return parse_csv(bytes);
    case Format::text: return parse_text(bytes);
    case Format::json: return parse_json_export(bytes);
  }
  return {};
}

ParseResult parse_netscape(std::string_view bytes) {
  const std::string text = fetch::decode_body(bytes, "");
  ParseResult result;
  Collector collect(result);

  // One slot per open <DL>: the folder it belongs to, or none (the root, and browser folders
  // such as the toolbar, which say where a bookmark sat rather than what it is about).
  std::vector<std::optional<std::string>> folders;
  std::optional<std::string> pending_folder;  // an <H3> seen, its <DL> not yet
  enum class Reading { nothing, folder, link, description } reading = Reading::nothing;
  bool folder_is_tag = true;
  std::string buffer;
  Tag link_tag;
  std::size_t links = 0;
  std::optional<std::size_t> last_link;  // position in result.entries of the last link taken

  auto finish = [&] {
    switch (reading) {
      case Reading::folder:
        pending_folder = folder_is_tag ? std::optional<std::string>(collapse_blanks(decode_entities(buffer))) : std::nullopt;
        if (pending_folder && pending_folder->empty()) pending_folder.reset();
        break;
      case Reading::link: {
        ++links;
        Entry entry;
        entry.url = attribute(link_tag, "href");
        entry.title = decode_entities(buffer);
        entry.saved_at = epoch_attribute(link_tag, "add_date");
        for (const auto& folder : folders)
          if (folder) entry.tags.push_back(*folder);
        for (auto& tag : split_tags(attribute(link_tag, "tags"), ",")) entry.tags.push_back(std::move(tag));
        const std::size_t before = result.entries.size();
        collect.add(links, std::move(entry));
        last_link = result.entries.size() > before ? std::optional<std::size_t>(before) : std::nullopt;
        break;
      }
      case Reading::description:
        if (last_link) {
          std::string note = std::string(util::trim(decode_entities(buffer)));
          Entry& entry = result.entries[*last_link];
          if (entry.note.empty()) entry.note = std::move(note);
          last_link.reset();
        }
        break;
      case Reading::nothing: break;
    }
    reading = Reading::nothing;
    buffer.clear();
  };

  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '<') {
      const auto next = text.find('<', i);
      const std::size_t end = next == std::string::npos ? text.size() : next;
      if (reading != Reading::nothing) buffer.append(text, i, end - i);
      i = end;
      continue;
    }
    const Tag tag = read_tag(text, i);
    if (tag.name.empty()) continue;
    // Tags inside a title or a description (<b>, <br>) are part of it, not structure.
    const bool structural = tag.name == "dt" || tag.name == "dd" || tag.name == "dl" || tag.name == "h3" ||
                            tag.name == "a" || tag.name == "hr" || tag.name == "h1";
    if (!structural) {
      if (tag.name == "br" && reading == Reading::description) buffer.push_back('\n');
      continue;
    }
    if (tag.closing) {
      if ((tag.name == "a" && reading == Reading::link) || (tag.name == "h3" && reading == Reading::folder)) finish();
      if (tag.name == "dl") {
        finish();
        if (!folders.empty()) folders.pop_back();
      }
      continue;
    }
    finish();
    if (tag.name == "h3") {
      reading = Reading::folder;
      folder_is_tag = !tag.attributes.contains("personal_toolbar_folder") &&
                      !tag.attributes.contains("unfiled_bookmarks_folder");
    } else if (tag.name == "dl") {
      folders.push_back(std::move(pending_folder));
      pending_folder.reset();
    } else if (tag.name == "a") {
      reading = Reading::link;
      link_tag = tag;
      last_link.reset();
    } else if (tag.name == "dd") {
      reading = Reading::description;
    } else {
      last_link.reset();  // a new <DT>: a later <DD> is not this link's
      if (tag.name == "dt") pending_folder.reset();
    }
  }
  finish();
  if (links == 0 && result.entries.empty()) result.error = "no bookmarks found";
  return result;
}

ParseResult parse_csv(std::string_view bytes) {
  const std::string text = decode_plain(bytes);
  ParseResult result;
  Collector collect(result);
  const auto records = csv_records(text);
  if (records.empty()) {
    result.error = "no records found";
    return result;
  }

  // A first record naming a URL column is a header, and the columns go by their names.
  // Without one, the columns are url, title, time added, tags.
  std::vector<Column> columns = {Column::url, Column::title, Column::time, Column::tags};
  std::size_t first = 0;
  {
    std::vector<Column> named;
    for (const auto& field : records.front().fields) named.push_back(column_of(field));
    if (std::find(named.begin(), named.end(), Column::url) != named.end()) {
      columns = std::move(named);
      first = 1;
    }
  }
  for (std::size_t r = first; r < records.size(); ++r) {
    const Record& record = records[r];
    Entry entry;
    // A record shorter than the header lacks its last columns; they read as empty.
    for (std::size_t c = 0; c < record.fields.size() && c < columns.size(); ++c) {
      const std::string& value = record.fields[c];
      switch (columns[c]) {
        case Column::url: if (entry.url.empty()) entry.url = value; break;
        case Column::title: if (entry.title.empty()) entry.title = value; break;
        case Column::time: if (entry.saved_at.empty()) entry.saved_at = csv_time(value); break;
        case Column::tags:
          for (auto& tag : split_tags(value, value.find('|') != std::string::npos ? "|" : ",")) entry.tags.push_back(std::move(tag));
          break;
        case Column::folder:
          if (!util::trim(value).empty()) entry.tags.emplace_back(util::trim(value));
          break;
        case Column::note: if (entry.note.empty()) entry.note = value; break;
        case Column::other: break;
      }
    }
    collect.add(record.line, std::move(entry));
  }
  return result;
}

ParseResult parse_text(std::string_view bytes) {
  const std::string text = decode_plain(bytes);
  ParseResult result;
  Collector collect(result);
  std::size_t line_number = 0;
  for (std::size_t pos = 0; pos <= text.size();) {
    const auto end = text.find('\n', pos);
    const std::string_view line = util::trim(std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    ++line_number;
    // Blank lines and "#" comments are not entries.
    if (!line.empty() && !line.starts_with('#')) {
      collect.add(line_number, Entry{std::string(line), "", "", {}, ""});
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return result;
}

ParseResult parse_json_export(std::string_view bytes) {
  ParseResult result;
  Collector collect(result);
  const auto value = nlohmann::json::parse(decode_plain(bytes), nullptr, false);
  if (value.is_discarded()) {
    result.error = "Invalid JSON.";
    return result;
  }
  if (!value.is_array()) {
    result.error = "Expected a JSON array.";
    return result;
  }
  std::size_t position = 0;
  for (const auto& element : value) {
    ++position;
    const auto text = [&](const char* name) {
      const auto it = element.find(name);
      return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!element.is_object() || !element.contains("url") || !element["url"].is_string()) {
      result.skipped.push_back({position, SkipReason::bad_entry, shown(element.dump())});
      continue;
    }
    Entry entry{text("url"), text("title"), text("note"), {}, ""};
    if (const auto tags = element.find("tags"); tags != element.end()) {
      if (tags->is_string()) entry.tags = split_tags(tags->get<std::string>(), ",");
      else if (tags->is_array())
        for (const auto& t : *tags)
          if (t.is_string()) entry.tags.push_back(t.get<std::string>());
    }
    entry.saved_at = csv_time(text("last_modified"));
    collect.add(position, std::move(entry));
  }
  return result;
}

}  // namespace bracken::library
