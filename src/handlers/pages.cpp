/*
 * Answers the page list, edit, delete and tag routes with the shared 404 page, without touching
 * the database. A malformed id or an empty tag name never gets this far, as dispatch answers those
 * with 400.
 */
#include "handlers/pages.hpp"

#include "handlers/dispatch.hpp"

namespace bracken::handlers {

// Not built yet: every page of this module answers 404.
Response handle_pages(const FormFields&) { return _error(404); }
Response handle_bulk_action(const FormFields&) { return _error(404); }
Response handle_edit_form(long long) { return _error(404); }
Response handle_edit_submit(long long, const FormFields&) { return _error(404); }
Response handle_delete_confirm(long long) { return _error(404); }
Response handle_delete(long long) { return _error(404); }
Response handle_tags() { return _error(404); }
Response handle_tag_browse(const std::string&, const FormFields&) { return _error(404); }

}  // namespace bracken::handlers
