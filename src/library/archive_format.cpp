#include "library/archive_format.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "fetch/errors.hpp"
#include "fetch/url.hpp"
#include "library/link_check.hpp"
#include "util/links.hpp"

namespace bracken::library {

namespace {

using json = nlohmann::json;

// A record that is left out, and why (thrown while reading one record, caught by next()).
struct Skip {
  ArchiveSkipReason reason;
};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A text member: `fallback` when absent (or nullopt: required), Skip when of another type,
// too long or carrying a NUL (which the rest of the system would cut the text at).
std::string text_field(const json& record, const char* name, std::optional<std::string_view> fallback = "") {
  const auto it = record.find(name);
  if (it == record.end() || (fallback && it->is_null())) {
    if (!fallback) throw Skip{ArchiveSkipReason::wrong_type};
    return std::string(*fallback);
  }
  if (!it->is_string()) throw Skip{ArchiveSkipReason::wrong_type};
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > MAX_ARCHIVE_FIELD_BYTES) throw Skip{ArchiveSkipReason::too_large};
  if (has_nul(text)) throw Skip{ArchiveSkipReason::bad_value};
  return text;
}

bool is_hex32(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// A time member: empty or in the stored layout; nullopt when absent.
std::optional<std::string> time_field(const json& record, const char* name) {
  if (!record.contains(name)) return std::nullopt;
  std::string value = text_field(record, name);
  if (!value.empty() && !is_stored_timestamp(value)) throw Skip{ArchiveSkipReason::bad_value};
  return value;
}

// A saved page's URL in its normal form, without name lookups: a restore of 100,000 pages must
// not wait for DNS, and an archive we wrote holds URLs in that form already.
std::string page_url(const json& record) {
  const std::string raw = text_field(record, "url", std::nullopt);
  std::string url;
  try {
    url = fetch::clean_shown_url(raw);
  } catch (const fetch::TargetCheckError&) {
    throw Skip{ArchiveSkipReason::not_http_url};
  }
  if (!util::is_http_url(url)) throw Skip{ArchiveSkipReason::not_http_url};
  return url;
}

std::vector<std::string> tag_list(const json& record) {
  std::vector<std::string> tags;
  const auto it = record.find("tags");
  if (it == record.end() || it->is_null()) return tags;
  if (!it->is_array()) throw Skip{ArchiveSkipReason::wrong_type};
  for (const auto& tag : *it) {
    if (!tag.is_string()) throw Skip{ArchiveSkipReason::wrong_type};
    const auto& name = tag.get_ref<const std::string&>();
    if (name.size() > MAX_ARCHIVE_FIELD_BYTES) throw Skip{ArchiveSkipReason::too_large};
    // A comma would split one name into two when the tag string is read.
    if (has_nul(name) || name.find(',') != std::string::npos) throw Skip{ArchiveSkipReason::bad_value};
    tags.push_back(name);
  }
  return tags;
}

// The page's links; those whose URL is not http or https are dropped (counted) and the page
// kept, since a link is a hint for the search, not the page itself.
std::vector<ArchiveLink> link_list(const json& record, long long& dropped) {
  std::vector<ArchiveLink> links;
  const auto it = record.find("links");
  if (it == record.end() || it->is_null()) return links;
  if (!it->is_array()) throw Skip{ArchiveSkipReason::wrong_type};
  for (const auto& link : *it) {
    if (!link.is_object()) throw Skip{ArchiveSkipReason::wrong_type};
    ArchiveLink row{text_field(link, "url", std::nullopt), text_field(link, "label")};
    if (!util::is_http_url(row.url)) {
      ++dropped;
      continue;
    }
    links.push_back(std::move(row));
  }
  return links;
}

// The optional "health" member of a page record. It only adds to the page: a malformed one is
// dropped (nullopt) and the page restored without it.
std::optional<ArchiveHealth> health_member(const json& record) {
  const auto it = record.find("health");
  if (it == record.end() || !it->is_object()) return std::nullopt;
  try {
    ArchiveHealth h;
    h.state = text_field(*it, "state", std::nullopt);
    // Empty: not concluded yet, though checks may have failed.
    if (!h.state.empty() && health_from_name(h.state) == Health::unchecked) return std::nullopt;
    h.checked_at = time_field(*it, "checked_at").value_or("");
    h.last_failure_at = time_field(*it, "last_failure_at").value_or("");
    h.moved_to = text_field(*it, "moved_to");
    if (!h.moved_to.empty() && !util::is_http_url(h.moved_to)) return std::nullopt;
    h.detail = text_field(*it, "detail");
    if (const auto f = it->find("failures"); f != it->end()) {
      if (!f->is_number_integer()) return std::nullopt;
      h.failures = f->get<long long>();
      if (h.failures < 0 || h.failures > MAX_ARCHIVE_FAILURES) return std::nullopt;
    }
    return h;
  } catch (const Skip&) {
    return std::nullopt;
  }
}

ArchivePage read_page(const json& record) {
  ArchivePage page;
  page.url = page_url(record);
  page.title = text_field(record, "title");
  page.body = text_field(record, "body");
  page.summary = text_field(record, "summary");
  page.note = text_field(record, "note");
  page.last_modified = time_field(record, "last_modified");
  page.reticulum_dest = text_field(record, "reticulum_dest");
  if (!page.reticulum_dest.empty() && !is_hex32(page.reticulum_dest)) throw Skip{ArchiveSkipReason::bad_value};
  page.tags = tag_list(record);
  page.links = link_list(record, page.links_dropped);
  page.health = health_member(record);
  return page;
}

ArchiveSubscription read_subscription(const json& record) {
  ArchiveSubscription sub;
  sub.dest_hash = text_field(record, "dest_hash", std::nullopt);
  if (!is_hex32(sub.dest_hash)) throw Skip{ArchiveSkipReason::bad_value};
  sub.name = text_field(record, "name");
  sub.last_sync = time_field(record, "last_sync").value_or("");
  if (const auto it = record.find("auto_sync"); it != record.end()) {
    if (it->is_boolean()) sub.auto_sync = it->get<bool>() ? 1 : 0;
    else if (it->is_number_integer() && (*it == 0 || *it == 1)) sub.auto_sync = it->get<int>();
    else throw Skip{ArchiveSkipReason::wrong_type};
  }
  return sub;
}

ArchiveRemotePage read_remote_page(const json& record) {
  ArchiveRemotePage page;
  page.subscription = text_field(record, "subscription", std::nullopt);
  page.url = text_field(record, "url", std::nullopt);
  if (!util::is_http_url(page.url)) throw Skip{ArchiveSkipReason::not_http_url};
  page.title = text_field(record, "title");
  page.note = text_field(record, "note");
  page.tags = text_field(record, "tags");
  return page;
}

// A setting's value in a form that the readers of the key take. The values are typed in by the
// user on the settings page, which stores them nearly as typed; here they come from a file, so
// flags and the sharing mode must be one of their values, and no value may carry a control
// character (the transport host and LoRa fields go into the Reticulum configuration file, one
// per line).
constexpr std::array<std::string_view, 6> FLAG_SETTINGS = {"sharing_enabled", "semantic_search", "use_reranker",
                                                           "compress_embeddings", "tcp_enabled", "lora_enabled"};

bool setting_value_ok(std::string_view key, std::string_view value) {
  for (const auto flag : FLAG_SETTINGS)
    if (key == flag) return value == "0" || value == "1";
  if (key == "sharing_mode") return value == "exclude_private" || value == "require_public";
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

ArchiveSetting read_setting(const json& record) {
  ArchiveSetting setting;
  setting.key = text_field(record, "key", std::nullopt);
  if (std::find(ARCHIVE_SETTINGS.begin(), ARCHIVE_SETTINGS.end(), setting.key) == ARCHIVE_SETTINGS.end())
    throw Skip{ArchiveSkipReason::unknown_record};
  setting.value = text_field(record, "value", std::nullopt);
  if (setting.value.size() > MAX_SETTING_BYTES) throw Skip{ArchiveSkipReason::too_large};
  if (!setting_value_ok(setting.key, setting.value)) throw Skip{ArchiveSkipReason::bad_value};
  return setting;
}

ArchiveRefused damaged(long long line, std::string detail) {
  return ArchiveRefused(ArchiveRefusal::damaged, std::move(detail), line);
}

}  // namespace

long long count_page_lines(std::string_view data) {
  static constexpr std::string_view PAGE_START = R"({"type":"page")";
  long long count = 0;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.substr(pos, PAGE_START.size()) == PAGE_START) ++count;
    const std::size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return count;
}

bool is_stored_timestamp(std::string_view text) {
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Lines of the bytes: "\n" ends a line, a "\r" before it is dropped.
std::optional<std::string_view> ArchiveReader::next_line() {
  if (pos_ >= data_.size()) return std::nullopt;
  const std::size_t end = std::min(data_.find('\n', pos_), data_.size());
  std::string_view line = data_.substr(pos_, end - pos_);
  pos_ = end + 1;
  ++line_;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

ArchiveReader::ArchiveReader(std::string_view data) : data_(data) {
  const ArchiveRefused not_archive(ArchiveRefusal::not_archive, "no archive header");
  auto line = next_line();
  if (!line) throw not_archive;
  std::string_view header = *line;
  if (header.starts_with("\xEF\xBB\xBF")) header.remove_prefix(3);  // a byte-order mark some editors add
  if (header.size() > MAX_ARCHIVE_HEADER_BYTES) throw not_archive;
  const json parsed = json::parse(header, nullptr, false);
  if (!parsed.is_object()) throw not_archive;
  const auto format = parsed.find("format");
  const auto version = parsed.find("version");
  if (format == parsed.end() || *format != ARCHIVE_FORMAT || version == parsed.end() ||
      !version->is_number_integer())
    throw not_archive;
  const long long v = version->get<long long>();
  if (v > ARCHIVE_VERSION) throw ArchiveRefused(ArchiveRefusal::newer_version, "newer format version", line_, v);
  if (v < 1) throw not_archive;
  version_ = v;
}

std::optional<ArchiveRecord> ArchiveReader::next() {
  while (const auto line = next_line()) {
    if (line->empty()) continue;  // a final line end, or blank lines an editor left
    if (ended_) throw damaged(line_, "text after the end record");
    if (line->size() > MAX_ARCHIVE_LINE_BYTES) throw damaged(line_, "a line longer than any record");
    const json record = json::parse(*line, nullptr, false);
    if (record.is_discarded()) throw damaged(line_, "not JSON");

    const auto type = record.is_object() ? record.find("type") : record.end();
    if (record.is_object() && type != record.end() && *type == "end") {
      const auto count = record.find("records");
      if (count == record.end() || !count->is_number_integer() || *count != records_)
        throw damaged(line_, fmt::format("the end record does not count the {} records before it", records_));
      ended_ = true;
      continue;  // only blank lines may follow
    }
    ++records_;
    try {
      if (!record.is_object() || type == record.end() || !type->is_string()) throw Skip{ArchiveSkipReason::wrong_type};
      if (*type == "page") return read_page(record);
      if (*type == "subscription") return read_subscription(record);
      if (*type == "remote_page") return read_remote_page(record);
      if (*type == "setting") return read_setting(record);
      throw Skip{ArchiveSkipReason::unknown_record};
    } catch (const Skip& skip) {
      return ArchiveSkip{skip.reason};
    }
  }
  if (!ended_) throw damaged(line_, "the file ends before its end record: it was cut short");
  return std::nullopt;
}

}  // namespace bracken::library
