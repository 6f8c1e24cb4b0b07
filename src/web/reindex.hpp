// The reindex page: how many saved pages have vectors, the progress of a running re-embedding,
// and the form that starts one on a background thread (reporting through the setting
// reindex_progress, "{done}/{total}" while saved pages are embedded, empty otherwise).
#pragma once

#include "web/records.hpp"

namespace bracken::web {

// GET /reindex.
Response handle_reindex_form();
// POST /reindex (the dispatcher has checked the CSRF field; nothing else is read). Starts a
// re-embedding unless one is running, whether or not semantic search is on, and redirects to
// the page; while one runs it answers with the page itself.
Response handle_reindex_submit(const FormFields& body);

// The body of the re-embedding thread: the re-embedding (from where the last run stopped) with
// its progress stored after every saved page, then the progress emptied. Never throws: a
// failure is printed ("Reindex stopped at 412 of 10,000: {reason}") and kept in the setting
// reindex_stopped, which the page shows until the next run starts.
void _run();

// Whether the most recent re-embedding thread is still running. Like starting one, called only
// from the thread that serves HTTP requests.
bool _reindex_running();
// Blocks until the most recent re-embedding thread has ended (tests wait for a run with it).
void _wait_for_reindex();

}  // namespace bracken::web
