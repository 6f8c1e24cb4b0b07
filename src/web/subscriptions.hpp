// The subscriptions pages: the list of subscriptions, subscribing, browsing another instance's
// shared pages, and picking pages to import. These handlers validate forms and render; the
// work itself (the mesh fetches, the syncs, the import of picked pages) runs in the background
// in library/sync.hpp and library/jobs.hpp, and the job pages here follow it: they answer at
// once and ask the browser to reload them (a Refresh header) until the job has ended.
#pragma once

#include <string_view>

#include "web/records.hpp"

namespace bracken::web {

// The subscriptions page. `message` is inserted as HTML: callers escape what they put into it.
Response handle_subscriptions(std::string_view message = "");
// Validates the hash, starts subscribing and redirects to its job page.
Response handle_subscription_add(const FormFields& body);
// GET /subscriptions/subscribing/{job}: the subscriptions page with how far subscribing got,
// and, once it has ended, with its final message; the 404 page for an unknown job.
Response handle_subscription_subscribing(long long job_id);
// The browse page; the 404 page when no subscription has that id. Before the first sync it
// shows that the live list is being fetched, until it arrives.
Response handle_subscription_browse(long long id);
// Starts an import job of the picked pages and redirects to its page; "No sites selected."
// when there is nothing to import.
Response handle_subscription_pick(const FormFields& body);
// GET /subscriptions/importing/{job}: the subscriptions page with the import's progress
// ("412 / 10,000 fetched, 9 failed"), then "Imported {n} page(s). {e} error(s)."; the 404 page
// for an unknown job or one that is not a pick.
Response handle_subscription_importing(long long job_id);
Response handle_subscription_sync(long long id);
Response handle_subscription_autosync(long long id);
Response handle_subscription_delete(long long id);
Response handle_subscription_syncall();

}  // namespace bracken::web
