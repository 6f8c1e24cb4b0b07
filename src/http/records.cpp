/*
 * Keeps form fields and response headers in insertion order; fields are found through a name index
 * that add() fills, headers by scanning the list.
 */
#include "http/records.hpp"

namespace bracken::http {

FormFields::FormFields(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  for (const auto& [name, value] : pairs) add(name, value);
}

const FormFields::Entry* FormFields::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

void FormFields::add(std::string name, std::string value) {
  // The index copies the name, so it can still be moved below; the size before the append is the
  // new entry's position. Adding a=1, b=2, a=3 gives a:[1,3], b:[2].
  auto [it, inserted] = index_.try_emplace(name, entries_.size());
  if (!inserted) {
    entries_[it->second].second.push_back(std::move(value));
  } else {
    entries_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
  }
}

std::string FormFields::first(std::string_view name, std::string_view fallback) const {
  const Entry* e = find(name);
  // front() needs at least one value, which add() gives every entry it creates.
  return e ? e->second.front() : std::string(fallback);
}

std::vector<std::string> FormFields::all(std::string_view name) const {
  const Entry* e = find(name);
  return e ? e->second : std::vector<std::string>{};
}

void Headers::set(std::string name, std::string value) {
  for (auto& e : entries_) {
    // Case matters here: "Allow" and "allow" would be two headers.
    if (e.first == name) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into entries_, so a set() that appends a name may invalidate it.
const std::string* Headers::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

}  // namespace bracken::http
