/*
 * Fills the add, bookmark, export and import entries of the route table: every handler ignores its
 * arguments and returns the shared 404 page, so a POST reaches it only after passing the CSRF
 * check.
 */
#include "handlers/add.hpp"

#include "handlers/dispatch.hpp"

namespace bracken::handlers {

// Not built yet: every page of this module answers 404.
Response handle_add_form(std::string_view, std::string_view) { return _error(404); }
Response handle_add_submit(const FormFields&) { return _error(404); }
Response handle_add_manual_submit(const FormFields&) { return _error(404); }
Response handle_bookmark(const FormFields&) { return _error(404); }
Response handle_export(const FormFields&) { return _error(404); }
Response handle_import_form(std::string_view) { return _error(404); }
Response handle_import_submit(const FormFields&) { return _error(404); }

}  // namespace bracken::handlers
