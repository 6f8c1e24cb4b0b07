// Importing a whole collection from a file: the import section of the add page (upload form and
// the progress of recent imports), the upload itself, and retrying the entries that failed.
// The work runs in the background (importers/jobs.hpp); these handlers only start it and show it.
#pragma once

#include <string>

#include "web/records.hpp"

namespace bracken::web {

// How many recent imports the add page lists, and how many failures it lists for each.
inline constexpr int SHOWN_IMPORTS = 5;
inline constexpr int SHOWN_FAILURES = 100;
// How many skipped entries an upload's answer lists (the count is always given whole).
inline constexpr int SHOWN_SKIPPED = 20;

// The add page's import section: the file form and one progress line per recent import.
std::string import_section();

// POST /import/upload: the file field `file` and the field `format` ("auto" or a format name).
Response handle_import_upload(const Request& request);
// POST /import/retry/{id}: the job's failed entries are tried again.
Response handle_import_retry(long long job_id);

}  // namespace bracken::web
