// Looking after saved pages: the paged list with bulk delete and bulk retag, the edit form,
// single deletion, the tag index and one tag's list. The three tag functions here are the only
// code that reads or writes the tag tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "handlers/records.hpp"

namespace bracken::handlers {

// Reads a tag string: split at ",", trim each piece, drop empty ones, lower-case the rest;
// duplicates collapse, first appearance kept.
std::vector<std::string> _parse_tag_string(std::string_view tag_string);

// The page's tag names in name order. Without a connection, takes one from the pool.
std::vector<std::string> _get_page_tags(long long page_id, db::Connection* conn = nullptr);
// Makes the page's tags exactly the set read from `tag_string`. With the caller's connection
// it leaves the commit to the caller; with none it takes one from the pool and commits.
void _set_page_tags(long long page_id, std::string_view tag_string, db::Connection* conn = nullptr);
// Deletes every tag no page carries any more. Does not commit.
void _cleanup_orphaned_tags(db::Connection& conn);

Response handle_pages(const FormFields& query);
Response handle_bulk_action(const FormFields& body);
Response handle_edit_form(long long id);
Response handle_edit_submit(long long id, const FormFields& body);
Response handle_delete_confirm(long long id);
Response handle_delete(long long id);
Response handle_tags();
Response handle_tag_browse(const std::string& name, const FormFields& query);

}  // namespace bracken::handlers
