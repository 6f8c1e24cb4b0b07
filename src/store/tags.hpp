// Tags of saved pages. These functions are the only code that reads or writes the tag tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace bracken::store {

// Reads a tag string: split at ",", trim each piece, drop empty ones, lower-case the rest;
// duplicates collapse, first appearance kept.
std::vector<std::string> _parse_tag_string(std::string_view tag_string);

// The page's tag names in name order. Without a connection, takes one from the pool.
std::vector<std::string> _get_page_tags(long long page_id, Connection* conn = nullptr);
// Makes the page's tags exactly the set read from `tag_string`. With the caller's connection
// it leaves the commit to the caller; with none it takes one from the pool and commits.
// A change of the set is a change subscribers see: it moves the page's last_modified to now
// (UTC), and when the new tags take a shared page out of the shared list, its URL goes into
// shared_removals, unless the page was not shared in the last committed state of the file (a
// page saved in the caller's transaction never was). The same set again changes nothing.
void _set_page_tags(long long page_id, std::string_view tag_string, Connection* conn = nullptr);

// The sharing rule: a page tagged "private" is never shared; under the mode "require_public"
// a page also needs "public". Whole tag names only.
bool page_is_shared(const std::vector<std::string>& tags, std::string_view mode);
// Deletes every tag no page carries any more. Does not commit.
void _cleanup_orphaned_tags(Connection& conn);

}  // namespace bracken::store
