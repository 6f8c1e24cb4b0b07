// Putting pages into the index by hand and taking them out as a file: the add form (and its
// subscribe variant), manual entry for sites that refuse automated fetching, the bookmarklet
// endpoint, JSON import and export.
#pragma once

#include <string>
#include <string_view>

#include "web/records.hpp"

namespace bracken::web {

inline constexpr int MAX_EXPORT = 10000;  // rows per export batch
inline constexpr int MAX_IMPORT = 100;    // entries per import

// `message` is inserted as HTML: callers escape every value they put into it.
// `kind` is "subscribe" for the subscribe form, anything else for the add form.
Response handle_add_form(std::string_view message = "", std::string_view kind = "index");
Response handle_add_submit(const FormFields& body);
Response handle_add_manual_submit(const FormFields& body);
Response handle_bookmark(const FormFields& query);
Response handle_export(const FormFields& query);
Response handle_import_form(std::string_view message = "");
Response handle_import_submit(const FormFields& body);

// The token the bookmarklet endpoint requires; created and stored on first use.
std::string _get_bookmark_token();

}  // namespace bracken::web
