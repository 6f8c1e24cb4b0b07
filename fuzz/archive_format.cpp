// Reading an archive before it is restored: the uploaded bytes to checked records.
// Input: the file as uploaded.
// Properties: a refusal comes only as ArchiveRefused; an archive read to its end has counted
// every record it gave (skips included); every record keeps the bounds and forms the restore
// relies on (http or https URLs with a host, a page's URL in its normal form, texts within the
// field cap without NUL and in valid UTF-8, times in the stored layout, hashes of 32 hex
// digits, tags without commas, settings of the archive's keys with values their readers take);
// the records written back as an archive read back as the same records.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "fetch/url.hpp"
#include "library/archive_format.hpp"

namespace {

using namespace bracken;
using namespace bracken::library;
using ordered_json = nlohmann::ordered_json;

bool hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Tests layout alone, not calendar values: in the pattern "d" stands for a digit and the rest must
// match exactly, so "2024-01-31T12:00:00" passes and so does "2024-99-99T99:99:99".
bool timestamp(std::string_view s) {
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char want = "dddd-dd-ddTdd:dd:dd"[i];
    if (want == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
  }
  return true;
}

// Schemes compare without regard to case ("HTTPS://" is https), as the reader's rule has it.
bool web_url(std::string_view url) {
  std::string start(url.substr(0, 8));
  // The cast keeps bytes from 0x80 up non-negative, since tolower is undefined for negative values
  // other than EOF.
  for (char& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!start.starts_with("http://") && !start.starts_with("https://")) return false;
  try {
    return !fetch::_parse_url(url).host.empty();
  } catch (const std::exception&) {
    return false;
  }
}

void check_text(std::string_view s) {
  // The cap counts bytes, not characters, and a field of exactly that size passes.
  FUZZ_CHECK(s.size() <= MAX_ARCHIVE_FIELD_BYTES, "a field over the cap");
  FUZZ_CHECK(s.find('\0') == std::string_view::npos, "a NUL in a field");
  FUZZ_CHECK(fuzz::valid_utf8(s), s);
}

// The entry point picks a check overload by record type through std::visit. Its generic lambda
// needs the overloads declared above it.
void check(const ArchivePage& p) {
  FUZZ_CHECK(web_url(p.url), p.url);
  // The normal form is tested as a fixed point: cleaning the URL again must leave it unchanged.
  FUZZ_CHECK(fetch::clean_shown_url(p.url) == p.url, "a page URL not in its normal form: " + p.url);
  for (const auto* s : {&p.url, &p.title, &p.body, &p.summary, &p.note, &p.reticulum_dest}) check_text(*s);
  // Absent and empty are both accepted. The macro evaluates its message after the condition has
  // failed, and by then the optional holds a value.
  FUZZ_CHECK(!p.last_modified || p.last_modified->empty() || timestamp(*p.last_modified), *p.last_modified);
  FUZZ_CHECK(p.reticulum_dest.empty() || hex32(p.reticulum_dest), p.reticulum_dest);
  for (const auto& tag : p.tags) {
    check_text(tag);
    FUZZ_CHECK(tag.find(',') == std::string::npos, tag);
  }
  for (const auto& link : p.links) {
    // Links need a web URL with a host but, unlike the page's own URL, not the normal form.
    FUZZ_CHECK(web_url(link.url), link.url);
    check_text(link.url);
    check_text(link.label);
  }
  FUZZ_CHECK(p.links_dropped >= 0, "a negative count");
}

void check(const ArchiveSubscription& s) {
  FUZZ_CHECK(hex32(s.dest_hash), s.dest_hash);
  check_text(s.name);
  FUZZ_CHECK(s.last_sync.empty() || timestamp(s.last_sync), s.last_sync);
  FUZZ_CHECK(s.auto_sync == 0 || s.auto_sync == 1, "auto_sync out of range");
}

void check(const ArchiveRemotePage& r) {
  FUZZ_CHECK(web_url(r.url), r.url);
  // Tags are one text here, not a list as in a page, so commas are allowed.
  for (const auto* s : {&r.subscription, &r.url, &r.title, &r.note, &r.tags}) check_text(*s);
}

void check(const ArchiveSetting& s) {
  bool known = false;
  for (const auto key : ARCHIVE_SETTINGS) known = known || key == s.key;
  FUZZ_CHECK(known, s.key);
  FUZZ_CHECK(s.value.size() <= MAX_SETTING_BYTES, "a setting over its cap");
  check_text(s.value);
  // Tabs and line breaks are refused too. Without the cast, a UTF-8 byte such as 0xC3 would be
  // negative where char is signed and would fail the test.
  for (const char c : s.value) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a control character");
  for (const std::string_view flag :
       {"sharing_enabled", "semantic_search", "use_reranker", "compress_embeddings", "tcp_enabled", "lora_enabled"})
    if (s.key == flag) FUZZ_CHECK(s.value == "0" || s.value == "1", s.key + "=" + s.value);
  if (s.key == "sharing_mode") FUZZ_CHECK(s.value == "exclude_private" || s.value == "require_public", s.value);
}

// A skip has nothing to check, but std::visit does not compile unless every alternative has an
// overload.
void check(const ArchiveSkip&) {}

ordered_json line_of(const ArchivePage& p) {
  // Starting from an explicit array makes a page without links write [] rather than null.
  ordered_json links = ordered_json::array();
  for (const auto& l : p.links) links.push_back({{"url", l.url}, {"label", l.label}});
  ordered_json r{{"type", "page"}, {"url", p.url}, {"title", p.title}, {"body", p.body}, {"summary", p.summary},
                 {"note", p.note}, {"tags", p.tags}, {"reticulum_dest", p.reticulum_dest}, {"links", links}};
  // The key is left out when there is no value, so absent and empty stay distinct in the round
  // trip; same() compares the optionals themselves.
  if (p.last_modified) r["last_modified"] = *p.last_modified;
  return r;
}
ordered_json line_of(const ArchiveSubscription& s) {
  return {{"type", "subscription"}, {"dest_hash", s.dest_hash}, {"name", s.name}, {"auto_sync", s.auto_sync},
          {"last_sync", s.last_sync}};
}
ordered_json line_of(const ArchiveRemotePage& r) {
  return {{"type", "remote_page"}, {"subscription", r.subscription}, {"url", r.url}, {"title", r.title},
          {"note", r.note}, {"tags", r.tags}};
}
ordered_json line_of(const ArchiveSetting& s) { return {{"type", "setting"}, {"key", s.key}, {"value", s.value}}; }

bool same(const ArchiveRecord& a, const ArchiveRecord& b) {
  // With equal indexes established, the std::get calls on b below cannot throw.
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<ArchivePage>(&a)) {
    const auto& y = std::get<ArchivePage>(b);
    // Sizes are compared first so that the loop cannot index past the end of y.links.
    if (x->links.size() != y.links.size()) return false;
    for (std::size_t i = 0; i < x->links.size(); ++i)
      if (x->links[i].url != y.links[i].url || x->links[i].label != y.links[i].label) return false;
    // Links dropped the first time are not written back.
    return std::tie(x->url, x->title, x->body, x->summary, x->note, x->last_modified, x->reticulum_dest, x->tags) ==
               std::tie(y.url, y.title, y.body, y.summary, y.note, y.last_modified, y.reticulum_dest, y.tags) &&
           y.links_dropped == 0;
  }
  if (const auto* x = std::get_if<ArchiveSubscription>(&a)) {
    const auto& y = std::get<ArchiveSubscription>(b);
    return std::tie(x->dest_hash, x->name, x->last_sync, x->auto_sync) ==
           std::tie(y.dest_hash, y.name, y.last_sync, y.auto_sync);
  }
  if (const auto* x = std::get_if<ArchiveRemotePage>(&a)) {
    const auto& y = std::get<ArchiveRemotePage>(b);
    return std::tie(x->subscription, x->url, x->title, x->note, x->tags) ==
           std::tie(y.subscription, y.url, y.title, y.note, y.tags);
  }
  if (const auto* x = std::get_if<ArchiveSetting>(&a)) {
    const auto& y = std::get<ArchiveSetting>(b);
    return x->key == y.key && x->value == y.value;
  }
  return std::get<ArchiveSkip>(a).reason == std::get<ArchiveSkip>(b).reason;
}

// Every record up to the end, or nullopt when the file is refused.
std::optional<std::vector<ArchiveRecord>> read_all(std::string_view data) {
  try {
    // Construction and reading share one try block, so a refusal at either point discards the
    // records gathered so far. Exceptions of other types escape and end the run.
    ArchiveReader reader(data);
    FUZZ_CHECK(reader.version() >= 1 && reader.version() <= ARCHIVE_VERSION, "a version it cannot read");
    std::vector<ArchiveRecord> records;
    while (auto record = reader.next()) records.push_back(std::move(*record));
    FUZZ_CHECK(reader.records() == static_cast<long long>(records.size()), "records not counted");
    return records;
  } catch (const ArchiveRefused& refusal) {
    FUZZ_CHECK(refusal.kind() == ArchiveRefusal::not_archive || refusal.kind() == ArchiveRefusal::newer_version ||
                   refusal.kind() == ArchiveRefusal::damaged,
               "an unknown refusal");
    if (refusal.kind() == ArchiveRefusal::damaged) FUZZ_CHECK(refusal.line() >= 1, "a damaged line before the first");
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto records = read_all(fuzz::as_text(data, size));
  if (!records) return 0;

  // The header carries the current version even if the input had an older one. dump() without
  // indentation escapes line breaks inside texts, so each record stays on one line.
  std::string again = ordered_json{{"format", ARCHIVE_FORMAT}, {"version", ARCHIVE_VERSION}}.dump() + "\n";
  // These pointers refer into records, which is const and outlives them.
  std::vector<const ArchiveRecord*> kept;
  for (const auto& record : *records) {
    // Checking comes before writing because dump() throws on invalid UTF-8; this way the broken
    // property is reported by name.
    std::visit([](const auto& r) { check(r); }, record);
    if (std::holds_alternative<ArchiveSkip>(record)) continue;
    std::visit(
        [&](const auto& r) {
          // The branch is discarded at compile time for ArchiveSkip, which has no line_of.
          if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, ArchiveSkip>) again += line_of(r).dump() + "\n";
        },
        record);
    kept.push_back(&record);
  }
  // The end line counts what was written: a page, a skip and a setting make three records read,
  // but the count here is 2.
  again += ordered_json{{"type", "end"}, {"records", kept.size()}}.dump() + "\n";
  const auto back = read_all(again);
  // A refusal was acceptable for the input but is a failure here. Equal sizes also keep the
  // indexing below in range.
  FUZZ_CHECK(back && back->size() == kept.size(), "the records written back are refused or miscounted");
  // Records are compared by position, so a changed order fails as well, as does a skip returned in
  // a record's place.
  for (std::size_t i = 0; i < kept.size(); ++i) FUZZ_CHECK(same(*kept[i], (*back)[i]), "a record reads differently");
  return 0;
}
