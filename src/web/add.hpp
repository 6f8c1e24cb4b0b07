// Putting pages into the index by hand and taking them out as a file: the add form (and its
// subscribe variant), manual entry for sites that refuse automated fetching, the bookmarklet
// endpoint, JSON import and export.
#pragma once

#include <cstdint>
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
// Starts a background import of the pasted entries and answers with its progress.
Response handle_import_submit(const FormFields& body);
// GET /import with the query field `job`: the import form with that paste import's progress, or
// "Imported {n} page(s). {e} error(s)." once it is done; without a known job, the bare form.
Response handle_import_status(const FormFields& query);
// The progress or result of a paste import as the form's message (markup); "" for no such job.
std::string _paste_import_message(std::int64_t job_id);

// The token the bookmarklet endpoint requires; created and stored on first use. Throws
// store::DiskFullError when it has to be created and the disk has no room for it.
std::string _get_bookmark_token();

}  // namespace bracken::web
