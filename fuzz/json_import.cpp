// The add page's JSON paste import: the pasted text to the entries that are saved.
// Input: the text as pasted (any bytes: the form field is whatever the browser sent).
// Properties: a refusal comes with nothing else, and for the reason a plain reading of the
// document gives (not JSON, not an array, too many entries); an accepted paste accounts for
// every element of the array (an entry, a bad one or one without a URL), its entries are the
// array's own objects in order with their url and note stripped of blanks, never with an empty
// URL, in valid UTF-8; the entries written back as a paste read back unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "library/json_import.hpp"
#include "util/unicode.hpp"

namespace {

using namespace bracken;
using library::JsonImport;
using library::JsonImportRefusal;
using json = nlohmann::json;

constexpr std::size_t kMax = 100;

bool same_entries(const JsonImport& a, const JsonImport& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i)
    if (a.entries[i].url != b.entries[i].url || a.entries[i].note != b.entries[i].note) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const JsonImport read = library::read_json_import(text, kMax);

  const json doc = json::parse(text, nullptr, false);
  JsonImportRefusal want = JsonImportRefusal::none;
  if (doc.is_discarded()) want = JsonImportRefusal::invalid_json;
  else if (!doc.is_array()) want = JsonImportRefusal::not_array;
  else if (doc.size() > kMax) want = JsonImportRefusal::too_many;
  FUZZ_CHECK(read.refusal == want, "refused for another reason than the document gives");
  if (read.refusal != JsonImportRefusal::none) {
    FUZZ_CHECK(read.entries.empty() && read.bad == 0 && read.skipped == 0, "a refusal with entries");
    return 0;
  }

  FUZZ_CHECK(read.entries.size() + read.bad + read.skipped == doc.size(), "elements not accounted for");
  // Walk the array plainly: each object whose url and note are text (or absent) is an entry
  // unless its stripped url is empty.
  std::size_t next = 0, bad = 0, skipped = 0;
  for (const auto& element : doc) {
    const auto member = [&](const char* name, std::string& out) {
      if (!element.contains(name)) return true;
      if (!element[name].is_string()) return false;
      out = util::unicode_strip(element[name].get<std::string>());
      return true;
    };
    std::string url, note;
    if (!element.is_object() || !member("url", url) || !member("note", note)) {
      ++bad;
      continue;
    }
    if (url.empty()) {
      ++skipped;
      continue;
    }
    FUZZ_CHECK(next < read.entries.size(), "an entry missing");
    FUZZ_CHECK(read.entries[next].url == url && read.entries[next].note == note, "an entry not the document's own");
    ++next;
  }
  FUZZ_CHECK(next == read.entries.size() && bad == read.bad && skipped == read.skipped, "counts differ");

  json again = json::array();
  for (const auto& entry : read.entries) {
    FUZZ_CHECK(!entry.url.empty(), "an empty URL");
    FUZZ_CHECK(fuzz::valid_utf8(entry.url) && fuzz::valid_utf8(entry.note), entry.url);
    FUZZ_CHECK(util::unicode_strip(entry.url) == entry.url && util::unicode_strip(entry.note) == entry.note,
               "blanks left around a value");
    again.push_back({{"url", entry.url}, {"note", entry.note}});
  }
  const JsonImport back = library::read_json_import(again.dump(), kMax);
  FUZZ_CHECK(back.refusal == JsonImportRefusal::none && back.bad == 0 && back.skipped == 0 && same_entries(read, back),
             "the entries written back read differently");
  return 0;
}
