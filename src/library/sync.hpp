// Subscriptions' background work: the sync that stores another instance's site list as remote
// pages, subscribing (a mesh fetch of the list, then the subscription row), fetching a live list
// for browsing before the first sync, and turning picked pages into an import job.
//
// Threads: syncs run on a pool of MAX_SYNC_THREADS owned threads; subscribe and browse fetches
// on a pool of MAX_MESH_FETCHES. Both start with their first task and end at stop_syncs().
// Syncs report through the setting sync_status_{id}; subscribing through the job board
// (library/job_state.hpp); browse fetches through live_list(). Every function here may be
// called from any thread.
//
// Another instance decides what its site list holds, so everything read from one is checked
// before it is stored or shown: only http and https URLs, bounded sizes, well-formed records.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace bracken::library {

// Browsing shows at most this many remote pages.
inline constexpr int MAX_BROWSE = 5000;

// Syncs running at once; the others wait their turn (shown as syncing meanwhile).
inline constexpr int MAX_SYNC_THREADS = 2;
// Subscribe and browse fetches running at once. Each may wait about five minutes for a peer
// that cannot be reached, so a few run side by side.
inline constexpr int MAX_MESH_FETCHES = 4;
// How long a live list fetched for browsing is shown again before a browse fetches it anew.
inline constexpr std::chrono::minutes LIVE_LIST_KEPT{10};

// Bounds on another instance's site list. A list with more records (or more URLs in all_urls)
// is refused whole; a record with a longer URL, or a longer title, note or tag text (the tags
// joined by ","), is skipped.
inline constexpr std::size_t MAX_REMOTE_SITES = 100'000;
inline constexpr std::size_t MAX_REMOTE_URL_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_REMOTE_TEXT_BYTES = 64 * 1024;

// One site record of another instance's list that passed the checks: an http or https URL of
// at most MAX_REMOTE_URL_BYTES, a title and note of at most MAX_REMOTE_TEXT_BYTES, tags that
// joined by "," stay within MAX_REMOTE_TEXT_BYTES.
// NUL and the other C0 control characters but tab and line breaks are removed from the title,
// the note and the tags (an empty tag is dropped); `last_modified` is kept only in the
// timestamp form (empty otherwise).
struct RemoteSite {
  std::string url, title, note;
  std::vector<std::string> tags;
  std::string last_modified;
};

// Another instance's site list as it may be stored and shown.
struct SiteList {
  std::vector<RemoteSite> sites;                            // the records that passed, in order
  std::optional<std::unordered_set<std::string>> all_urls;  // present in a full list
  std::optional<std::string> name;                          // absent when the member is not usable text
  // The other instance's time of the answer, in the timestamp form; absent from older instances.
  std::optional<std::string> snapshot;
  // In a partial answer: the URLs that left the list since `since`. Absent from older instances,
  // which cannot tell.
  std::optional<std::unordered_set<std::string>> removed;
  // How many URLs the list holds in all; absent from older instances.
  std::optional<long long> total;
  // In one page of a paged full list: the cursor of the following page; absent on the last.
  std::optional<std::int64_t> next;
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
// reads as absent. Pure: no I/O. Reads the text one record at a time, so that a list at the
// client's cap costs about its own size in memory, not the several times a parsed document
// takes; text that is not a JSON object is refused like a document that is not one.
SiteList read_site_list_text(std::string_view text);
// The same for a document already parsed.
SiteList read_site_list(const nlohmann::ordered_json& document);

// How another instance's shared site list is fetched: (destination hash, since) to the answer's
// text, throwing mesh::SharingDisabledError or any other exception for a failure. Called on
// several background threads at once.
using SiteListFetcher = std::function<std::string(std::string_view dest_hash, std::string_view since)>;
// Replaces the fetcher (tests install a fake; no mesh needed). An empty function restores the
// default, mesh::fetch_remote_site_text through the attached stack. While a fake is installed
// and no name fetcher is, subscribing reads the name from the fake's full list.
void set_site_list_fetcher(SiteListFetcher fetcher);

// How subscribing asks another instance for its name: destination hash to JSON text holding
// `name` (the small name answer, or a whole list from an older instance), throwing like a
// SiteListFetcher. An empty function restores the default, mesh::fetch_remote_name_text.
using NameFetcher = std::function<std::string(std::string_view dest_hash)>;
void set_name_fetcher(NameFetcher fetcher);

// How a first sync asks for one page of the full list: (destination hash, rows per page, the
// cursor of the page or none for the first) to the answer's text, throwing like a
// SiteListFetcher. An empty function restores the default, mesh::fetch_remote_site_page; while
// a SiteListFetcher fake is installed and no page fetcher is, the fake's full list answers (as
// an older instance that knows no pages would).
using ListPageFetcher =
    std::function<std::string(std::string_view dest_hash, std::size_t limit, std::optional<std::int64_t> before)>;
void set_list_page_fetcher(ListPageFetcher fetcher);

// Rows one page of a first sync asks for: about 15 KB compressed, a minute or two on a slow
// radio, so an interruption costs at most about that much, while the few requests more than a
// whole list needs cost little beside it (a list of 5,000 comes in 10 pages).
inline constexpr std::size_t SYNC_PAGE_SITES = 500;

// How far the answer of the fetch running on this thread has come, in bytes of the transfer
// (compressed, as it travels). The mesh fetch reports through it; a fake fetcher may call it
// too. Outside a sync or subscribe fetch it does nothing.
void report_fetch_progress(std::uint64_t received_bytes, std::uint64_t total_bytes);
// The progress line shown for a transfer: "receiving 12 of 40 KB" (kilobytes of 1,024 bytes,
// rounded; the total at least 1).
std::string progress_text(std::uint64_t received_bytes, std::uint64_t total_bytes);

// ---- Syncs ------------------------------------------------------------------------------------

// Starts a sync of the subscription unless one is queued or running for it: sets
// sync_status_{id} to "syncing" and queues the sync. False when one was already on its way.
bool start_sync(long long id);
// The ids of the subscriptions that "sync all" starts (auto_sync set), in the order read.
std::vector<std::int64_t> auto_sync_ids();

// The sync worker: fetches the subscription's site list and stores it as its remote pages.
// A first sync (no watermark) asks for the full list in pages of SYNC_PAGE_SITES and commits
// each page as it comes, with the cursor of the next one (setting sync_resume_{id}), so that a
// first sync that is interrupted (a stop, a link lost) resumes at the page where it stopped;
// the watermark it ends with is the snapshot of its first page, so the next partial sync brings
// whatever changed while the pages came. A friend that sends its whole list instead (an older
// instance) is synced from that list as below.
// The `since` it asks with is the subscription's `watermark`: the snapshot time of the last
// answer as the other instance's clock gave it (from an older instance, the newest
// last_modified it sent), never this machine's clock; an empty or malformed one asks for the
// full list. A partial answer removes the URLs it lists as removed; one without that list
// (an older instance), or after which the subscription's page count differs from the total the
// answer gives, is followed by a full fetch, applied instead. The whole sync is one
// transaction; embeddings of the synced pages (semantic search on) follow its commit, each on
// its own, and their failure leaves the sync as it was.
// Reports only through sync_status_{id}; never throws. With a stop requested it gives up at its
// next safe point (after the fetch, or between two records), and whatever it had written and
// not committed is rolled back; the status then stays "syncing", which the page does not show
// once no sync runs.
void _sync_subscription(long long id, std::stop_token stop);
void _sync_subscription(long long id);

// Whether a sync of this subscription is queued or running.
bool _sync_running(long long id);
// While a sync of this subscription receives its list: progress_text of the transfer; empty
// otherwise (queued, not yet receiving, or done).
std::string sync_progress(long long id);
// Blocks until no sync, subscribe or browse fetch is queued or running (tests wait with it).
void _wait_for_syncs();

// The program's ordered stop: drops the queued syncs and fetches, asks the running ones to stop
// at their next safe point, and joins their threads. A sync or fetch waiting on the mesh reaches
// its safe point when the mesh client returns (at most about five minutes for a peer that stopped
// answering). Afterwards new work may be started again.
void stop_syncs();

// ---- Subscribing ------------------------------------------------------------------------------

// Starts subscribing to a checked hash (32 hexadecimal characters, as entered): a job on the
// job board (kind "subscribe") that asks for the instance's name (NameFetcher; an older instance
// sends its whole list instead, whose progress the job shows) and then stores or refreshes the
// subscription. Its final message is one of "Subscribed to {name}." (the name, or the hash
// when it is empty; plain text), "That instance has sharing disabled." or "Could not reach that
// instance.". Returns the job's id.
std::int64_t start_subscribe(const std::string& dest_hash);

// Removes a subscription, its remote pages and the pin of its destination (unless another
// subscription names the same destination in other letter cases).
void remove_subscription(long long id);
// Switches a subscription's auto-sync.
void toggle_auto_sync(long long id);

// Pins every stored subscription's destination in the attached stack's identity store, so the
// store never forgets the identities this instance syncs from. Called at start-up once the
// stack is attached; does nothing without one.
void pin_subscriptions();

// ---- Browsing before the first sync -----------------------------------------------------------

// A live list fetched for browsing a subscription that has no stored remote pages yet.
struct LiveList {
  enum class State { fetching, ready, sharing_disabled, unreachable };
  State state = State::fetching;
  std::vector<RemoteSite> sites;  // when ready: at most MAX_BROWSE records
  std::chrono::steady_clock::time_point started;
};

// The live list of a subscription: when none is fetching or kept, starts a fetch and answers
// `fetching`. A ready list is kept for LIVE_LIST_KEPT and returned again meanwhile; a failure is
// returned once, so the next call fetches again. Nothing of a live list is ever stored.
LiveList live_list(long long id, const std::string& dest_hash);

// ---- Picks ------------------------------------------------------------------------------------

// Turns a pick into an import job (library/jobs.hpp): with `import_all`, the subscription's
// stored remote pages whose URLs are not saved here; otherwise `urls` as posted, less those
// saved here. A page saved here is never picked: it keeps its note, tags and sharing. Each new
// page keeps the remote tags when it is stored under exactly the remote URL. Returns the job's
// id, or nullopt when there is nothing to import. Wakes the importer.
std::optional<std::int64_t> start_pick(std::string_view sub_id, bool import_all, const std::vector<std::string>& urls);

}  // namespace bracken::library
