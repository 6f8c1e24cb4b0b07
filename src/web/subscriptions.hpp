// Subscriptions: this instance following others by destination hash. The subscriptions page,
// subscribing, browsing another instance's shared pages, importing picked ones into the own
// index, and the sync worker that stores another instance's site list as remote pages (on a
// background thread of its own, reporting through the setting sync_status_{id}).
//
// Another instance decides what its site list holds, so everything read from one is checked
// before it is stored or shown: only http and https URLs, bounded sizes, well-formed records.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "web/records.hpp"

namespace bracken::web {

// Browsing reads at most this many local URLs and remote pages; "import all new" compares with
// at most this many local URLs.
inline constexpr int MAX_BROWSE = 5000;

// Bounds on another instance's site list. A list with more records (or more URLs in all_urls)
// is refused whole; a record with a longer URL, or a longer title, note or tag text (the tags
// joined by ","), is skipped.
inline constexpr std::size_t MAX_REMOTE_SITES = 100'000;
inline constexpr std::size_t MAX_REMOTE_URL_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_REMOTE_TEXT_BYTES = 64 * 1024;

// One site record of another instance's list that passed the checks: an http or https URL of
// at most MAX_REMOTE_URL_BYTES, a title and note of at most MAX_REMOTE_TEXT_BYTES, tags that
// joined by "," stay within MAX_REMOTE_TEXT_BYTES.
struct RemoteSite {
  std::string url, title, note;
  std::vector<std::string> tags;
};

// Another instance's site list as it may be stored and shown.
struct SiteList {
  std::vector<RemoteSite> sites;                            // the records that passed, in order
  std::optional<std::unordered_set<std::string>> all_urls;  // present in a full list
  std::optional<std::string> name;                          // absent when the member is not usable text
};

// The document as a whole cannot be used; the message says why (users see it after
// "Could not sync — ").
struct SiteListError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks the document another instance sent, before anything of it is stored or shown: not an
// object, `sites` or `all_urls` not arrays, or more than MAX_REMOTE_SITES in either, refuse the
// whole list (SiteListError); a record that is not an object, lacks a text `url` or `title`, has
// a URL that is not http or https, a note that is not text, tags that are not a list of text,
// or anything beyond the size bounds is skipped. A `name` that is not text within the bounds
// reads as absent. Pure: no I/O.
SiteList read_site_list(const nlohmann::ordered_json& document);

// How the handlers fetch another instance's shared site list: (destination hash, since) to the
// parsed document, throwing mesh::SharingDisabledError or any other exception for a
// failure. Called on the HTTP thread and on sync threads at the same time.
using SiteListFetcher = std::function<nlohmann::ordered_json(std::string_view dest_hash, std::string_view since)>;
// Replaces the fetcher (tests install a fake; no mesh needed). An empty function restores the
// default, mesh::fetch_remote_sites through the attached stack.
void set_site_list_fetcher(SiteListFetcher fetcher);

// The subscriptions page. `message` is inserted as HTML: callers escape what they put into it.
Response handle_subscriptions(std::string_view message = "");
Response handle_subscription_add(const FormFields& body);
// The browse page; the 404 page when no subscription has that id.
Response handle_subscription_browse(long long id);
Response handle_subscription_pick(const FormFields& body);
Response handle_subscription_sync(long long id);
Response handle_subscription_autosync(long long id);
Response handle_subscription_delete(long long id);
Response handle_subscription_syncall();

// The sync worker: fetches the subscription's site list and stores it as its remote pages.
// Reports only through sync_status_{id}; never throws.
void _sync_subscription(long long id);

// Whether the most recent sync thread started for this id is still running. Like starting a
// sync, called only from the thread that serves HTTP requests.
bool _sync_running(long long id);
// Blocks until every sync thread started so far has ended (tests wait for syncs with it).
void _wait_for_syncs();

// Pins every stored subscription's destination in the attached stack's identity store, so the
// store never forgets the identities this instance syncs from. Called at start-up once the
// stack is attached; does nothing without one.
void pin_subscriptions();

}  // namespace bracken::web
