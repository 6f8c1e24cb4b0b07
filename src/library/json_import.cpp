/*
 * Refuses the paste as a whole before looking at any entry, then sorts each entry into kept, bad
 * or skipped, which works because text_member tells a missing member (empty string) from one of
 * the wrong type (nullopt).
 */
#include "library/json_import.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "util/unicode.hpp"

namespace bracken::library {

namespace {

// The `url` or `note` member of an entry: empty when missing, nullopt when it is there but
// not text.
std::optional<std::string> text_member(const nlohmann::json& entry, const char* name) {
  const auto it = entry.find(name);
  if (it == entry.end()) return std::string();
  // A JSON null is not text either, so {"url": null} counts as bad while {} counts as skipped.
  if (!it->is_string()) return std::nullopt;
  return util::unicode_strip(it->get_ref<const std::string&>());
}

}  // namespace

JsonImport read_json_import(std::string_view text, std::size_t max_entries) {
  JsonImport out;
  const auto entries = nlohmann::json::parse(text, nullptr, false);
  if (entries.is_discarded()) {
    out.refusal = JsonImportRefusal::invalid_json;
    return out;
  }
  if (!entries.is_array()) {
    out.refusal = JsonImportRefusal::not_array;
    return out;
  }
  if (entries.size() > max_entries) {
    out.refusal = JsonImportRefusal::too_many;
    return out;
  }
  for (const auto& entry : entries) {
    if (!entry.is_object()) {
      ++out.bad;
      continue;
    }
    auto url = text_member(entry, "url");
    auto note = text_member(entry, "note");
    // Tested before the empty URL: {"note": 5} has no url but counts as bad, not skipped.
    if (!url || !note) {
      ++out.bad;
      continue;
    }
    if (url->empty()) {
      ++out.skipped;
      continue;
    }
    out.entries.push_back({std::move(*url), std::move(*note)});
  }
  return out;
}

}  // namespace bracken::library
