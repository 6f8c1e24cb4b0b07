// Looking after saved pages: the paged list with bulk delete and bulk retag, the edit form,
// single deletion, the tag index and one tag's list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"
#include "web/records.hpp"

namespace bracken::web {

Response handle_pages(const FormFields& query);
Response handle_bulk_action(const FormFields& body);
Response handle_edit_form(long long id);
Response handle_edit_submit(long long id, const FormFields& body);
Response handle_delete_confirm(long long id);
Response handle_delete(long long id);
Response handle_tags();
Response handle_tag_browse(const std::string& name, const FormFields& query);

}  // namespace bracken::web
