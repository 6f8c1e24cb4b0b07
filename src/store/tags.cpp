#include "store/tags.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include "store/store.hpp"
#include "util/unicode.hpp"

namespace bracken::store {

std::vector<std::string> _parse_tag_string(std::string_view tag_string) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start <= tag_string.size()) {
    const auto comma = std::min(tag_string.find(',', start), tag_string.size());
    std::string name = util::unicode_lower(util::unicode_strip(tag_string.substr(start, comma - start)));
    if (!name.empty() && seen.insert(name).second) names.push_back(std::move(name));
    start = comma + 1;
  }
  return names;
}

std::vector<std::string> _get_page_tags(long long page_id, Connection* conn) {
  static constexpr std::string_view sql =
      "SELECT t.name FROM tags t JOIN page_tags pt ON t.id = pt.tag_id WHERE pt.page_id = ? ORDER BY t.name";
  if (conn) return conn->query<std::string>(sql, page_id);
  auto own = get_db();
  return own->query<std::string>(sql, page_id);
}

void _set_page_tags(long long page_id, std::string_view tag_string, Connection* conn) {
  auto set = [&](Connection& c) {
    c.run("DELETE FROM page_tags WHERE page_id = ?", page_id);
    for (const auto& name : _parse_tag_string(tag_string)) {
      c.run("INSERT OR IGNORE INTO tags (name) VALUES (?)", name);
      const auto tag_id = c.query_one<std::int64_t>("SELECT id FROM tags WHERE name = ?", name);
      // A page id without a page fails here: the foreign key is not covered by the ignore clause.
      c.run("INSERT OR IGNORE INTO page_tags (page_id, tag_id) VALUES (?, ?)", page_id, tag_id.value());
    }
  };
  if (conn) {
    set(*conn);
    return;
  }
  auto own = get_db();
  set(*own);
  own->commit();
}

void _cleanup_orphaned_tags(Connection& conn) {
  conn.run("DELETE FROM tags WHERE id NOT IN (SELECT DISTINCT tag_id FROM page_tags)");
}

}  // namespace bracken::store
