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

bool page_is_shared(const std::vector<std::string>& tags, std::string_view mode) {
  const auto has = [&](std::string_view name) { return std::find(tags.begin(), tags.end(), name) != tags.end(); };
  if (has("private")) return false;
  if (mode == "require_public" && !has("public")) return false;
  return true;
}

namespace {

// Whether the page is shared in the last committed state of the file, read on a connection of
// its own (WAL: it sees what was committed, never waits for the caller's transaction). A page
// saved in the caller's transaction (a save with its tags, an import, a restore) is not there
// yet: subscribers never saw it, and naming its URL as removed would tell them it exists.
bool committed_and_shared(long long page_id, std::string_view mode) {
  PooledDb other;
  if (!other->query_one<int>("SELECT 1 FROM pages WHERE id = ?", page_id)) return false;
  return page_is_shared(_get_page_tags(page_id, &other.get()), mode);
}

}  // namespace

void _set_page_tags(long long page_id, std::string_view tag_string, Connection* conn) {
  auto set = [&](Connection& c) {
    const auto names = _parse_tag_string(tag_string);
    const auto before = _get_page_tags(page_id, &c);  // in name order, as SQLite compares text
    auto after = names;
    std::sort(after.begin(), after.end());
    if (before == after) return;
    c.run("DELETE FROM page_tags WHERE page_id = ?", page_id);
    for (const auto& name : names) {
      c.run("INSERT OR IGNORE INTO tags (name) VALUES (?)", name);
      const auto tag_id = c.query_one<std::int64_t>("SELECT id FROM tags WHERE name = ?", name);
      // A page id without a page fails here: the foreign key is not covered by the ignore clause.
      c.run("INSERT OR IGNORE INTO page_tags (page_id, tag_id) VALUES (?, ?)", page_id, tag_id.value());
    }
    c.run("UPDATE pages SET last_modified = strftime('%Y-%m-%dT%H:%M:%S','now') WHERE id = ?", page_id);
    const std::string mode =
        c.query_one<std::string>("SELECT value FROM settings WHERE key = 'sharing_mode'").value_or("exclude_private");
    if (page_is_shared(before, mode) && !page_is_shared(after, mode) && committed_and_shared(page_id, mode))
      c.run("INSERT OR REPLACE INTO shared_removals (url, removed_at) "
            "SELECT url, strftime('%Y-%m-%dT%H:%M:%S','now') FROM pages WHERE id = ?",
            page_id);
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
