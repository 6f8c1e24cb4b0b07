/*
 * Renders the subscriptions pages and takes their form posts, leaving the mesh work to background
 * jobs in the library. A post handler checks its input, starts a job or changes a subscription,
 * and then redirects, so that reloading the page it lands on posts nothing again. The job pages
 * look the job up by its id on every request and send a Refresh header only while it runs. Most
 * answers, error messages included, go through handle_subscriptions, which puts its message into
 * the page as HTML, so text from elsewhere must be escaped before it gets there.
 */
#include "web/subscriptions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "library/job_state.hpp"
#include "library/jobs.hpp"
#include "library/sync.hpp"
#include "mesh/nearby.hpp"
#include "store/store.hpp"
#include "util/links.hpp"
#include "util/text.hpp"
#include "web/respond.hpp"
#include "web/templates.hpp"

namespace bracken::web {

using library::MAX_BROWSE;
using library::RemoteSite;
using web::esc;

namespace {

constexpr std::string_view CARD_STYLE = "border:1px solid #ddd;border-radius:4px;padding:0.9rem 1rem;margin-bottom:0.75rem";
// Ends in an open "color:", so every use must put a colour straight after it, as in "{}#606060".
constexpr std::string_view NOTE_STYLE = "margin-top:0.4rem;font-size:0.85rem;color:";
constexpr std::string_view ACTIONS_STYLE =
    "display:flex;gap:0.5rem;align-items:center;flex-wrap:wrap;margin-top:0.7rem";

// The settings key a subscription's sync status is read from: id 7 gives "sync_status_7".
std::string status_key(long long id) { return fmt::format("sync_status_{}", id); }

// A page that shows work in progress asks the browser to load it again after this many
// seconds, so it follows the job without any script.
constexpr int REFRESH_SECONDS = 2;

// Only pages of unfinished work go through here. Once the job has ended, the handler returns the
// plain page, without the header, and the reloading stops.
Response refreshing(Response page) {
  page.headers.set("Refresh", std::to_string(REFRESH_SECONDS));
  return page;
}

// Whole seconds, rounded down: 2.9 s gives 2. The steady clock keeps the figure right when the
// system time is changed during a job.
long long seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

// ---- Page parts -------------------------------------------------------------------------------

struct Subscription {
  // handle_subscriptions fills this by position from its SELECT, so the order of the fields must
  // match the order given there.
  std::int64_t id = 0;
  std::string dest_hash, name;
  bool auto_sync = false;
  // An empty last_sync is shown as "never". The status is not a column of the row: it comes from
  // the settings in a second pass.
  std::string last_sync, status;
};

// A button that posts to action/id, for example /subscriptions/sync/7. The action and the button
// text go in unescaped, so pass only fixed text.
std::string inline_form(std::string_view action, long long id, std::string_view button) {
  return fmt::format(R"(<form style="display:inline" method="post" action="{}/{}">{}<button type="submit">{}</button></form>)",
                     action, id, _csrf_field(), button);
}

// `progress`: how far a running sync's list has come ("receiving 12 of 40 KB"), or empty.
std::string card(const Subscription& s, bool running, std::string_view progress) {
  std::string html = fmt::format(R"(<div style="{}">)", CARD_STYLE);
  html += fmt::format(R"(<div style="margin-bottom:0.4rem"><b>{}</b></div>)", s.name.empty() ? "unknown" : esc(s.name));
  html += fmt::format("<div><small>{}</small></div>", esc(s.dest_hash));
  html += fmt::format(R"(<div style="{}#606060">last sync: {}</div>)", NOTE_STYLE,
                      s.last_sync.empty() ? "never" : esc(s.last_sync));
  // A running sync hides the error of the previous one. Any status that does not begin with
  // "error:" shows nothing.
  if (running) {
    html += progress.empty() ? fmt::format(R"(<div style="{}#2070c0">syncing...</div>)", NOTE_STYLE)
                             : fmt::format(R"(<div style="{}#2070c0">syncing... {}</div>)", NOTE_STYLE, esc(progress));
  } else if (s.status.starts_with("error:")) {
    // 6 is the length of "error:", so only the text after the prefix is shown.
    html += fmt::format(R"(<div style="{}#c03030">{}</div>)", NOTE_STYLE, esc(s.status.substr(6)));
  }
  // This div stays open to hold the buttons; the return closes it together with the card's own
  // div.
  html += fmt::format(R"(<div style="{}"><a href="/subscriptions/browse/{}">browse</a>)", ACTIONS_STYLE, s.id);
  html += running ? "<button disabled>syncing...</button>" : inline_form("/subscriptions/sync", s.id, "sync now");
  html += inline_form("/subscriptions/autosync", s.id, s.auto_sync ? "auto-sync: on" : "auto-sync: off");
  html += inline_form("/subscriptions/delete", s.id, "remove");
  return html + "</div></div>";
}

std::string site_tags(const std::vector<std::string>& tags) {
  std::string html;
  for (const auto& tag : tags) html += fmt::format(" [{}]", esc(tag));
  return html;
}

// The checkbox carries the URL under the name "urls", which handle_subscription_pick collects with
// body.all. The browser sends only the ticked ones.
std::string new_site_item(const RemoteSite& site) {
  std::string html = fmt::format(R"(<li><label><input type="checkbox" name="urls" value="{}"> {})", esc(site.url),
                                 esc(site.title));
  if (!site.note.empty()) html += fmt::format(" — <em>{}</em>", esc(site.note));
  html += site_tags(site.tags);
  return html + fmt::format(" <small>({})</small></label></li>", esc(site.url));
}

// Has no checkbox, so a page already saved cannot be ticked for import.
std::string indexed_site_item(const RemoteSite& site) {
  return fmt::format(R"(<li style="opacity:0.5">{} <small>({})</small> — already indexed</li>)", esc(site.title),
                     esc(site.url));
}

// A stored tags text read back: split at ",", empty pieces dropped.
std::vector<std::string> split_tags(std::string_view text) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= text.size()) {
    // When no comma is left, find gives npos and min turns it into the text's size, so the last
    // piece is taken too. For "a,,b": 0 to 1 gives "a", 2 to 2 is empty and dropped, 3 to 4 gives
    // "b", then start is 5, past the size of 4, and the loop ends.
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) tags.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return tags;
}

// ---- Nearby instances --------------------------------------------------------------------------

std::string local_time(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r writes into our own tm; plain localtime shares one buffer between threads.
  localtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

// The Bracken instances heard on the mesh in this run, each with one button that posts its
// hash to the same place as the form above; one already subscribed to says so instead.
std::string nearby_section(const std::vector<Subscription>& subs) {
  const auto heard = mesh::heard_instances().list();
  std::string html = "<h3>nearby</h3>";
  if (heard.empty()) return html + "<p><em>No other Bracken instance heard on the mesh yet.</em></p>";
  std::unordered_set<std::string> subscribed;
  // The add form accepts capital letters, so the stored hashes are lowered before comparing. The
  // heard hash is looked up as it stands.
  for (const auto& s : subs) subscribed.insert(util::ascii_lower(s.dest_hash));
  html += R"(<ul class="nearby">)";
  for (const auto& h : heard) {
    // A compact list, not cards: these are instances heard, not subscriptions.
    html += fmt::format("<li><strong>{}</strong>", esc(h.name.empty() ? h.dest_hash : h.name));
    // Without a name the hash is already the heading, so it is not repeated.
    if (!h.name.empty()) html += fmt::format(" <small>{}</small>", esc(h.dest_hash));
    html += fmt::format(R"(<div style="{}#606060">last heard: {}, {} hop(s) away</div>)", NOTE_STYLE,
                        local_time(h.last_heard), h.hops);
    if (subscribed.contains(h.dest_hash)) {
      html += fmt::format(R"(<div style="{}#606060">subscribed</div>)", NOTE_STYLE);
    } else {
      // The hidden field has the same name as the text field of the form at the top, so this hash
      // passes the same checks in handle_subscription_add.
      html += fmt::format(
          R"(<form method="post" action="/subscriptions/add">{}<input type="hidden" name="dest_hash" value="{}"><button type="submit">subscribe</button></form>)",
          _csrf_field(), esc(h.dest_hash));
    }
    html += "</li>";
  }
  html += "</ul>";
  return html;
}

}  // namespace

Response handle_subscriptions(std::string_view message) {
  std::vector<Subscription> subs;
  {
    auto conn = store::get_db();
    auto st = conn->prepare("SELECT id, dest_hash, name, auto_sync, last_sync FROM subscriptions ORDER BY id DESC");
    while (st.step())
      subs.push_back({st.integer(0), st.text(1), st.text(2), st.integer(3) != 0, st.text(4), ""});
  }
  // Runs after the block above has ended, so the statement and the connection handle are no longer
  // held here.
  for (auto& s : subs) s.status = store::get_setting(status_key(s.id));

  std::string html = fmt::format(
      R"(<h1>subscriptions</h1><form method="post" action="/subscriptions/add">{}<input type="text" name="dest_hash" placeholder="destination hash" size="40"> <button type="submit">subscribe</button></form>)"
      R"(<p><small>or <a href="/add?type=subscribe">subscribe to an instance</a></small></p><p>{}</p><hr>)",
      _csrf_field(), message);
  if (!subs.empty()) {
    // One running sync is enough to disable the "sync all" button below the cards.
    bool any_running = false;
    for (const auto& s : subs) {
      const bool running = library::_sync_running(s.id);
      any_running = any_running || running;
      html += card(s, running, running ? library::sync_progress(s.id) : std::string());
    }
    html += fmt::format(R"(<form method="post" action="/subscriptions/syncall">{}{}</form>)", _csrf_field(),
                        any_running ? "<button disabled>syncing...</button>" : R"(<button type="submit">sync all</button>)");
  }
  html += nearby_section(subs);
  return _respond(html);
}

Response handle_subscription_add(const FormFields& body) {
  std::string hash(util::trim(body.first("dest_hash")));
  // Lets a hash be pasted in angle brackets: "<", 32 digits and ">" pass as the 32 digits.
  std::erase_if(hash, [](char c) { return c == '<' || c == '>'; });
  if (hash.empty() || util::char_count(hash) != 32)
    return handle_subscriptions("Enter a valid 32-character destination hash.");
  if (hash.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return handle_subscriptions("Invalid destination hash (must be hex).");
  // The mesh fetch may take minutes: it runs in the background and the job's page follows it.
  return _redirect(fmt::format("/subscriptions/subscribing/{}", library::start_subscribe(hash)));
}

Response handle_subscription_subscribing(long long job_id) {
  const auto job = library::job_view(job_id);
  // A job of another kind has no page here, even when its id exists.
  if (!job || job->kind != "subscribe") return _error(404);
  if (job->state == library::JobState::running)
    return refreshing(handle_subscriptions(
        esc(fmt::format("Subscribing: {} ({} s so far)...", job->progress, seconds_since(job->started)))));
  return handle_subscriptions(esc(job->message));
}

Response handle_subscription_browse(long long id) {
  std::string hash, name;
  std::unordered_set<std::string> local;
  std::vector<RemoteSite> sites;
  bool stored = false;
  {
    auto conn = store::get_db();
    const auto sub = conn->query_one<std::string, std::string>("SELECT dest_hash, name FROM subscriptions WHERE id = ?", id);
    if (!sub) return _error(404);
    std::tie(hash, name) = *sub;
    auto st = conn->prepare("SELECT url, title, note, tags FROM remote_pages WHERE subscription_id = ? LIMIT ?");
    st.bind_all(id, MAX_BROWSE);
    while (st.step()) {
      // Set before the URL check: a subscription whose rows are all filtered out still counts as
      // synced, and no live fetch is started for it.
      stored = true;
      RemoteSite site{st.text(0), st.text(1), st.text(2), split_tags(st.text(3)), ""};
      // Rows stored before URLs were checked may hold any scheme: only http and https are shown.
      if (util::is_http_url(site.url)) sites.push_back(std::move(site));
    }
  }
  const std::string heading = fmt::format("<h1>browsing: {}</h1>", esc(name.empty() ? hash : name));

  // Before the first sync: the live list, fetched in the background, shown only, never stored.
  if (!stored) {
    auto live = library::live_list(id, hash);
    // Three of the states answer at once. Only ready goes on to the list below, with the live
    // sites in place of stored ones.
    switch (live.state) {
      case library::LiveList::State::fetching:
        return refreshing(_respond(fmt::format(
            R"({}<p>Fetching the list from that instance ({} s so far)... This page shows it when it arrives.</p><a href="/subscriptions">back</a>)",
            heading, seconds_since(live.started))));
      case library::LiveList::State::sharing_disabled:
        return handle_subscriptions("That instance has sharing disabled.");
      case library::LiveList::State::unreachable:
        return handle_subscriptions("Could not fetch sites from that instance.");
      case library::LiveList::State::ready:
        sites = std::move(live.sites);
        break;
    }
  }

  // "Already indexed" is asked of every saved page, one indexed lookup per URL shown.
  {
    auto conn = store::get_db();
    for (const auto& site : sites)
      if (conn->query_one<int>("SELECT 1 FROM pages WHERE url = ?", site.url)) local.insert(site.url);
  }

  std::string new_items, indexed_items;
  std::size_t new_count = 0;
  for (const auto& site : sites) {
    if (local.contains(site.url)) {
      indexed_items += indexed_site_item(site);
    } else {
      // With 12 sites of which 4 are saved, the page says "12 site(s) available, 8 new".
      new_items += new_site_item(site);
      ++new_count;
    }
  }
  std::string html = fmt::format(
      R"({}<p>{} site(s) available, {} new</p>)"
      R"(<form method="post" action="/subscriptions/pick">{}<input type="hidden" name="sub_id" value="{}"><ul>{}</ul>)",
      heading, sites.size(), new_count, _csrf_field(), id, new_items);
  if (new_count > 0)
    html += R"(<button type="submit">import selected</button> <button type="submit" name="import_all" value="1">import all new</button>)";
  // The form closes before the indexed list, and it has no submit button when nothing is new.
  html += fmt::format(R"(</form><h3>already indexed</h3><ul>{}</ul><a href="/subscriptions">back</a>)", indexed_items);
  return _respond(html);
}

Response handle_subscription_pick(const FormFields& body) {
  // A browser sends import_all only when that button was pressed, so a non-empty value means all
  // new pages rather than the ticked URLs.
  const auto job = library::start_pick(body.first("sub_id"), !body.first("import_all").empty(), body.all("urls"));
  if (!job) return handle_subscriptions("No sites selected.");
  // The pages are fetched by the importer, a few at a time; the job's page follows it.
  return _redirect(fmt::format("/subscriptions/importing/{}", *job));
}

Response handle_subscription_importing(long long job_id) {
  const auto progress = library::import_progress(job_id);
  // Only imports begun by picking are shown here; an import of another format gets the 404 page.
  if (!progress || progress->format != library::PICK_FORMAT) return _error(404);
  if (progress->pending > 0)
    return refreshing(handle_subscriptions(esc(fmt::format("Importing {}: {}...", progress->filename,
                                                           library::progress_text(*progress)))));
  // Both values are counts, so this message needs no escaping.
  return handle_subscriptions(fmt::format("Imported {} page(s). {} error(s).", progress->fetched, progress->failed));
}

Response handle_subscription_sync(long long id) {
  library::start_sync(id);  // nothing new when one is on its way
  return _redirect("/subscriptions");
}

Response handle_subscription_syncall() {
  // Despite the button's label, this starts only the subscriptions with auto-sync on.
  const auto ids = library::auto_sync_ids();
  if (ids.empty()) return handle_subscriptions("No subscriptions have auto-sync enabled.");
  // Each waits its turn: at most library::MAX_SYNC_THREADS run at once.
  for (const auto id : ids) library::start_sync(id);
  return _redirect("/subscriptions");
}

Response handle_subscription_autosync(long long id) {
  // Flips the setting instead of setting a given value, so posting twice brings back the first
  // state.
  library::toggle_auto_sync(id);
  return _redirect("/subscriptions");
}

Response handle_subscription_delete(long long id) {
  library::remove_subscription(id);
  return _redirect("/subscriptions");
}

}  // namespace bracken::web
