// Reading the add page's JSON paste import: the pasted text (an export of this system, or any
// array of {"url": ..., "note": ...}) to the entries to save. Pure: no I/O, no database; the
// caller saves what it returns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bracken::library {

// Why a whole paste was refused (nothing saved).
enum class JsonImportRefusal {
  none,
  invalid_json,  // not JSON text
  not_array,     // JSON, but not an array
  too_many,      // more entries than the caller takes
};

// One entry to save: its URL as given (not yet cleaned: saving cleans it) and its note, both
// with surrounding blanks stripped. The URL is never empty.
struct JsonImportEntry {
  std::string url, note;
};

struct JsonImport {
  JsonImportRefusal refusal = JsonImportRefusal::none;
  std::vector<JsonImportEntry> entries;  // in the paste's order
  std::size_t bad = 0;      // entries that are not objects, or whose url or note is not text
  std::size_t skipped = 0;  // entries without a url (or an empty one): counted nowhere
};

// Reads `text`, an array of at most `max_entries` entries. When refusal is not none, the
// list and counts are empty. Never throws for any input (std::bad_alloc aside).
JsonImport read_json_import(std::string_view text, std::size_t max_entries);

}  // namespace bracken::library
