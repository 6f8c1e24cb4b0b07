// Subscriptions against a stand-in for the mesh: the site-list fetch goes through the handlers'
// seam to scripted peers, so subscribing, browsing and syncing run without a network. Picking
// fetches real pages from a fixture HTTPS site, which needs the network namespace this test
// process enters in main (see the end).
#include "web/subscriptions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "fetch/resolver.hpp"
#include "library/job_state.hpp"
#include "library/jobs.hpp"
#include "library/sync.hpp"
#include "store/store.hpp"
#include "store/tags.hpp"
#include "web/dispatch.hpp"
#include "web/search.hpp"
#ifdef BRACKEN_HAVE_ONNXRUNTIME
#include "semantic/embed.hpp"
#include "semantic/index.hpp"
#endif
#include "rns/bytes.hpp"
#include "rns/reticulum.hpp"
#include "mesh/client.hpp"
#include "support/fixture_site.hpp"
#include "support/fake_hub.hpp"
#include "support/handler_test.hpp"
#include "support/models.hpp"
#include "support/temp_dir.hpp"
#include "util/priority.hpp"

namespace bracken::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using json = nlohmann::ordered_json;
using testing::contains;
using library::_sync_running;
using library::_wait_for_syncs;
using library::MAX_BROWSE;
using library::pin_subscriptions;
using library::set_site_list_fetcher;

// The hashes are 32 lower-case hex digits, 16 bytes each, and each holds letters, so its
// upper-case form is a different text for the same bytes. Several tests rest on that:
// subscriptions are compared as text, while pins in the identity store are compared as bytes.
const std::string HASH_A = "0123456789abcdef0123456789abcdef";
const std::string HASH_B = "fedcba9876543210fedcba9876543210";
const std::string HASH_C = "00112233445566778899aabbccddeeff";

// Builds one record as a friend's list sends it. The last_modified member stays empty, so such a
// record gives a sync no time to use as its next since; a test that needs one overwrites the
// member, as FirstSyncIsFullAndLaterOnesAskForChanges does with its stamped record.
json site(const std::string& url, const std::string& title, const std::string& note = "",
          std::vector<std::string> tags = {}) {
  return {{"url", url}, {"title", title}, {"note", note}, {"tags", tags}, {"last_modified", ""}};
}

// A full list: name, sites and all_urls (the sites' URLs unless given).
json full_list(const std::string& name, const json& sites, std::optional<json> all_urls = std::nullopt) {
  // all_urls tells the sync which pages the friend still has, and a stored page missing from it is
  // deleted. Deriving it from the records keeps the two in step; passing it explicitly lets a test
  // name a URL that has no record. Items that are no objects or have no url are skipped here, so
  // hostile records can go through this helper too.
  json urls = json::array();
  if (all_urls) {
    urls = *all_urls;
  } else {
    for (const auto& s : sites)
      if (s.is_object() && s.contains("url")) urls.push_back(s["url"]);
  }
  return {{"name", name}, {"sites", sites}, {"all_urls", urls}};
}

// Scripted peers, by hash text as the handlers pass it. A peer not scripted is unreachable.
// Fetches of a held hash wait until it is released.
json full_list(const std::string& name, std::initializer_list<json> sites, std::optional<json> all_urls = std::nullopt) {
  // The array is filled element by element because a braced list holding a single json value may
  // be taken as a copy of that value instead of an array of one. Most callers pass just one or two
  // records in braces.
  json list = json::array();
  for (const auto& s : sites) list.push_back(s);
  return full_list(name, list, std::move(all_urls));
}

// Plays the remote peers for the fetch seam. The test thread scripts and holds peers while sync
// threads call fetch, so the members are read and written under one mutex. A fetch logs its call,
// waits while its hash is held, then looks up the answer and runs it after giving up the lock.
class FakeMesh {
 public:
  using Answer = std::function<json(const std::string& since)>;

  void serve(const std::string& hash, json document) {
    // The answer is a std::function that fetch copies under the lock. Keeping the document behind
    // a shared pointer makes that copy cheap even for a list of 200,000 records; the document
    // itself is copied when the answer runs, outside the lock.
    auto shared = std::make_shared<const json>(std::move(document));
    script(hash, [shared](const std::string&) { return *shared; });
  }
  void script(const std::string& hash, Answer answer) {
    std::lock_guard lock(mutex_);
    // A later script for the same hash replaces the earlier one. A fetch still waiting on a hold
    // sees the new answer, since it looks the peer up after the wait; one that has already copied
    // its answer finishes with the old one.
    peers_[hash] = std::move(answer);
  }
  void hold(const std::string& hash) {
    std::lock_guard lock(mutex_);
    held_.insert(hash);
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    // Clears the hold of every hash, not just one, and must wake all waiters: fetches of different
    // hashes share the condition variable, and each checks its own hash again when woken.
    held_.clear();
    released_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can walk the calls while sync threads go on adding to them.
    return calls_;
  }

  json fetch(std::string_view hash_view, std::string_view since) {
    const std::string hash(hash_view);
    Answer answer;
    {
      std::unique_lock lock(mutex_);
      // Logged before the wait, so a test can see in calls() that a fetch has begun although it is
      // held. ASlowTransferShowsItsProgress polls for exactly that. A fetch of an unreachable peer
      // is logged too.
      calls_.emplace_back(hash, since);
      // Waiting gives up the mutex, so the test can still script peers, read the calls and release
      // the hold meanwhile. The peer is looked up only after this, which makes the script in force
      // at release the one that counts.
      released_.wait(lock, [&] { return !held_.contains(hash); });
      const auto it = peers_.find(hash);
      if (it != peers_.end()) answer = it->second;
    }
    // An unknown peer ends in the error of a failed path search. SyncFailuresAreReportedOnTheCard
    // compares this message word for word with the text on the card, so the two must be changed
    // together.
    if (!answer)
      throw mesh::ConnectionError(
          "Could not reach " + hash + " after 2 attempts: Could not find path to " + hash + " (60s timeout)",
          mesh::Failure::no_path);
    // Runs without the mutex: an answer may throw or copy a very large document, and neither
    // should block other peers' fetches or the test thread.
    return answer(std::string(since));
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, Answer> peers_;
  std::set<std::string> held_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

class Subscriptions : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    hub_env.set("HF_HUB_OFFLINE", "1");  // a sync with semantic search on never fetches a model here
    // The seam hands over JSON text, so the code under test parses each answer as it would a real
    // one. The lambda holds a pointer to this fixture, which is why TearDown has to take it out
    // again before the fixture is destroyed.
    set_site_list_fetcher([this](std::string_view hash, std::string_view since) { return mesh.fetch(hash, since).dump(); });
  }
  void TearDown() override {
    // The order matters. A fetch still held would never return and the wait after it would hang,
    // so the holds go first. The fetchers are cleared only when no sync can be inside one. The
    // name and page fetchers are cleared here as well because a test that ends early may have left
    // its own behind.
    mesh.release_all();
    _wait_for_syncs();
    set_site_list_fetcher({});
    library::set_name_fetcher({});
    library::set_list_page_fetcher({});
  }

  testing::ScopedEnv hub_env;

  // A sync reports through the settings table, under sync_status_ and the subscription's id:
  // "syncing" while it runs, then "done:" with the number of records applied or "error:" with the
  // message. Being outside the subscriptions table, the text outlives the subscription's row.
  static std::string status(long long id) { return store::get_setting("sync_status_" + std::to_string(id)); }

  // Writes the row directly, past the subscribe form and its fetch, so the call log stays empty
  // and odd names or hashes can be stored. Auto-sync is left off and the watermark empty. Ids
  // start at 1 in a test's database, which is why some tests spell out addresses such as
  // /subscriptions/browse/1.
  static long long add_subscription(const std::string& hash, const std::string& name = "",
                                    const std::string& last_sync = "") {
    auto conn = store::get_db();
    conn->run("INSERT INTO subscriptions (dest_hash, name, last_sync) VALUES (?, ?, ?)", hash, name, last_sync);
    conn->commit();
    return conn->last_insert_rowid();
  }

  // Puts a page into the stored list as an earlier sync would have left it. The tags are one text
  // separated by commas, "x,y" for two tags, unlike the JSON array of a friend's record.
  static long long add_remote(long long sub, const std::string& url, const std::string& title = "t",
                              const std::string& tags = "", const std::string& note = "") {
    auto conn = store::get_db();
    conn->run("INSERT INTO remote_pages (subscription_id, url, title, note, tags) VALUES (?, ?, ?, ?, ?)", sub, url,
              title, note, tags);
    conn->commit();
    return conn->last_insert_rowid();
  }

  static void add_local(const std::string& url, const std::string& title = "local") {
    auto conn = store::get_db();
    conn->run("INSERT INTO pages (url, title, body) VALUES (?, ?, '')", url, title);
    conn->commit();
  }

  // "url|title|note|tags" of each remote page of the subscription, by URL.
  static std::vector<std::string> remote_rows(long long sub) {
    auto conn = store::get_db();
    std::vector<std::string> rows;
    for (const auto& [url, title, note, tags] : conn->query<std::string, std::string, std::string, std::string>(
             "SELECT url, title, note, tags FROM remote_pages WHERE subscription_id = ? ORDER BY url", sub))
      rows.push_back(url + "|" + title + "|" + note + "|" + tags);
    return rows;
  }
  static std::vector<std::string> remote_urls(long long sub) {
    auto conn = store::get_db();
    return conn->query<std::string>("SELECT url FROM remote_pages WHERE subscription_id = ? ORDER BY url", sub);
  }

  static std::string column(const std::string& sql) {
    auto conn = store::get_db();
    return conn->query_one<std::string>(sql).value_or("<none>");
  }

  // The id at the end of a job page's address.
  static long long job_of(const Response& r) {
    const std::string* location = r.headers.get("Location");
    // Takes what follows the last slash: "/subscriptions/importing/12" gives 12. A response
    // without a Location gives 0.
    return location ? std::stoll(location->substr(location->rfind('/') + 1)) : 0;
  }

  // Posts the subscribe form; a started job is followed to its end, as the browser would.
  static Response subscribe(const FormFields& body) {
    const Response r = handle_subscription_add(body);
    // Only a redirect means that a job was started. Any other answer is the form's own refusal,
    // such as a malformed hash, and there is nothing to wait for.
    if (r.status != 302) return r;
    _wait_for_syncs();
    return handle_subscription_subscribing(job_of(r));
  }

  // Browses; a live list that is being fetched is waited for, then the page asked again.
  static Response browse(long long id) {
    const Response r = handle_subscription_browse(id);
    // A Refresh header marks the page that says the list is still being fetched. Without it the
    // answer is final: a stored list, a kept live list or an unknown subscription. The second
    // request below finds the fetched list or its failure and fetches nothing itself.
    if (!r.headers.get("Refresh")) return r;
    _wait_for_syncs();
    return handle_subscription_browse(id);
  }

  // Posts a pick; the import job it starts is followed to its end.
  static Response pick(const FormFields& body) {
    const Response r = handle_subscription_pick(body);
    if (r.status != 302) return r;
    // Picks are worked off by the import worker and not by the sync threads, so this waits on
    // another queue than subscribe and browse do.
    library::_wait_for_imports();
    return handle_subscription_importing(job_of(r));
  }

  static void sync(long long id) {
    // The handler redirects whatever becomes of the sync, even for a subscription that no longer
    // exists. The outcome has to be read from status() after the wait.
    EXPECT_EQ(handle_subscription_sync(id).status, 302);
    _wait_for_syncs();
  }

  FakeMesh mesh;
};

TEST_F(Subscriptions, SubscribeChecksTheHashBeforeAnyFetch) {
  mesh.serve(HASH_A, full_list("Alice", json::array()));
  struct Case { std::string typed, message; };
  // Blanks and angle brackets are stripped first, so "  <> " counts as empty. The length is
  // checked before the digits: 31 or 33 characters get the length message even when all are hex.
  // The last case is 33 bytes but 32 characters, so getting the hex message shows that characters
  // are counted, not bytes.
  const Case cases[] = {
      {"", "Enter a valid 32-character destination hash."},
      {"  <> ", "Enter a valid 32-character destination hash."},
      {HASH_A.substr(0, 31), "Enter a valid 32-character destination hash."},
      {HASH_A + "0", "Enter a valid 32-character destination hash."},
      {"g" + HASH_A.substr(1), "Invalid destination hash (must be hex)."},
      {HASH_A.substr(0, 31) + "\xC3\xA9", "Invalid destination hash (must be hex)."},  // 32 characters, one not hex
  };
  for (const auto& c : cases) {
    const Response r = subscribe({{"dest_hash", c.typed}});
    EXPECT_THAT(r.body, HasSubstr("</small></p><p>" + c.message + "</p><hr>")) << c.typed;
  }
  EXPECT_TRUE(mesh.calls().empty());
  EXPECT_EQ(column("SELECT count(*) FROM subscriptions"), "0");

  // The pretty form printed at start-up, pasted with blanks around it.
  const Response r = subscribe({{"dest_hash", " <" + HASH_A + ">\n"}});
  EXPECT_THAT(r.body, HasSubstr("<p>Subscribed to Alice.</p>"));
  EXPECT_EQ(column("SELECT dest_hash FROM subscriptions"), HASH_A);
  ASSERT_EQ(mesh.calls().size(), 1u);
  // With no name fetcher set, subscribing goes through the site-list seam and asks with an empty
  // since, which shows up here as one call.
  EXPECT_EQ(mesh.calls()[0], std::make_pair(HASH_A, std::string()));
  EXPECT_EQ(column("SELECT count(*) FROM remote_pages"), "0");  // the fetched records are not stored
}

TEST_F(Subscriptions, SubscribingAgainRefreshesTheNameOnly) {
  mesh.serve(HASH_A, full_list("Alice", json::array()));
  subscribe({{"dest_hash", HASH_A}});
  {
    auto conn = store::get_db();
    conn->run("UPDATE subscriptions SET auto_sync = 1, last_sync = '2026-01-02T03:04:05'");
    conn->commit();
  }
  mesh.serve(HASH_A, full_list("Alice <2>", json::array()));
  EXPECT_THAT(subscribe({{"dest_hash", HASH_A}}).body, HasSubstr("<p>Subscribed to Alice &lt;2&gt;.</p>"));
  // The id is part of the comparison: an unchanged 1 shows that the row was updated in place,
  // since deleting and inserting it again would have lost auto_sync and last_sync as well.
  EXPECT_EQ(column("SELECT id || '|' || name || '|' || auto_sync || '|' || last_sync FROM subscriptions"),
            "1|Alice <2>|1|2026-01-02T03:04:05");

  // Stored as entered: the same hash in capitals is another subscription. A nameless instance
  // is named by its hash.
  std::string upper = HASH_A;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  mesh.serve(upper, json{{"sites", json::array()}});
  EXPECT_THAT(subscribe({{"dest_hash", upper}}).body, HasSubstr("<p>Subscribed to " + upper + ".</p>"));
  EXPECT_EQ(column("SELECT count(*) FROM subscriptions"), "2");
}

TEST_F(Subscriptions, SubscribeFailuresStoreNothing) {
  // Disabled sharing is the one failure with a message of its own. An answer that is no JSON
  // object and a peer that cannot be found both end in the general one.
  mesh.script(HASH_A, [](const std::string&) -> json { throw mesh::SharingDisabledError(); });
  mesh.serve(HASH_B, json::array({1, 2}));  // not an object
  struct Case { std::string hash, message; };
  const Case cases[] = {
      {HASH_A, "That instance has sharing disabled."},
      {HASH_B, "Could not reach that instance."},
      {HASH_C, "Could not reach that instance."},  // no path
  };
  for (const auto& c : cases)
    EXPECT_THAT(subscribe({{"dest_hash", c.hash}}).body, HasSubstr("<p>" + c.message + "</p>")) << c.hash;
  EXPECT_EQ(column("SELECT count(*) FROM subscriptions"), "0");
}

TEST_F(Subscriptions, PageListsCardsNewestFirstWithStatus) {
  const long long a = add_subscription(HASH_A, "", "2026-01-02T03:04:05");
  const long long b = add_subscription(HASH_B, "Bob <b>");
  handle_subscription_autosync(b);
  // The statuses are written by hand because no sync runs in this test. The error text holds
  // markup to show that it is escaped on the card, and the "error:" prefix must be cut off before
  // display.
  store::set_setting("sync_status_" + std::to_string(a), "error:Could not sync — <x>");
  store::set_setting("sync_status_" + std::to_string(b), "done:4");
  const std::string html = handle_subscriptions().body;

  const std::string csrf = _csrf_field();
  // The whole card is compared as one string, so the order of its parts and the escaping are
  // checked together. The subscription has no name and is shown as "unknown"; its three forms each
  // carry the same hidden token field, taken from _csrf_field().
  const std::string card_a =
      R"(<div style="border:1px solid #ddd;border-radius:4px;padding:0.9rem 1rem;margin-bottom:0.75rem">)"
      R"(<div style="margin-bottom:0.4rem"><b>unknown</b></div><div><small>)" + HASH_A + "</small></div>"
      R"(<div style="margin-top:0.4rem;font-size:0.85rem;color:#606060">last sync: 2026-01-02T03:04:05</div>)"
      R"(<div style="margin-top:0.4rem;font-size:0.85rem;color:#c03030">Could not sync — &lt;x&gt;</div>)"
      R"(<div style="display:flex;gap:0.5rem;align-items:center;flex-wrap:wrap;margin-top:0.7rem">)"
      R"(<a href="/subscriptions/browse/1">browse</a>)"
      R"(<form style="display:inline" method="post" action="/subscriptions/sync/1">)" + csrf +
      R"(<button type="submit">sync now</button></form>)"
      R"(<form style="display:inline" method="post" action="/subscriptions/autosync/1">)" + csrf +
      R"(<button type="submit">auto-sync: off</button></form>)"
      R"(<form style="display:inline" method="post" action="/subscriptions/delete/1">)" + csrf +
      R"(<button type="submit">remove</button></form></div></div>)";
  // The "sync all" form follows directly on this card, which shows that the older subscription is
  // the last one listed.
  EXPECT_THAT(html, HasSubstr(card_a + R"(<form method="post" action="/subscriptions/syncall">)" + csrf +
                                 R"(<button type="submit">sync all</button></form>)"))
      << html;
  // Bob's card comes first; "done:" is never shown.
  const auto bob = html.find("<b>Bob &lt;b&gt;</b>");
  ASSERT_NE(bob, std::string::npos);
  EXPECT_LT(bob, html.find(card_a));
  EXPECT_THAT(html, HasSubstr("last sync: never"));
  EXPECT_THAT(html, HasSubstr("auto-sync: on"));
  EXPECT_THAT(html, Not(HasSubstr("done:")));
  EXPECT_THAT(html, HasSubstr(R"(<p><small>or <a href="/add?type=subscribe">subscribe to an instance</a></small></p>)"));
}

TEST_F(Subscriptions, EmptyPageHasNoSyncAll) {
  const std::string html = handle_subscriptions("<b>hi</b>").body;
  EXPECT_THAT(html, HasSubstr("<h1>subscriptions</h1>"));
  EXPECT_THAT(html, HasSubstr("<p><b>hi</b></p><hr>"));
  EXPECT_THAT(html, Not(HasSubstr("sync all")));
}

TEST_F(Subscriptions, BrowseShowsTheLiveListUntilTheFirstSync) {
  const long long id = add_subscription(HASH_A, "Alice");
  add_local("https://a.example/old");
  // Of the six records two are usable, which gives "2 site(s) available", and one of these is
  // already saved here, which leaves "1 new". Dropped are a script URL, a plain number, a record
  // without a title and one whose tags are a text instead of a list.
  mesh.serve(HASH_A, full_list("Alice", {site("https://a.example/new", "New <1>", "a note", {"x", "y"}),
                                         site("https://a.example/old", "Old"),
                                         // hostile records are left out, never a failed page
                                         site("javascript:alert(1)", "js"), json(7), json{{"url", "https://a.example/t"}},
                                         json{{"url", "https://a.example/u"}, {"title", "u"}, {"tags", "x"}}}));
  std::string html = browse(id).body;
  EXPECT_THAT(html, HasSubstr("<h1>browsing: Alice</h1><p>2 site(s) available, 1 new</p>"));
  EXPECT_THAT(html, HasSubstr(R"(<input type="hidden" name="sub_id" value="1"><ul><li><label><input type="checkbox" name="urls" value="https://a.example/new"> New &lt;1&gt; — <em>a note</em> [x] [y] <small>(https://a.example/new)</small></label></li></ul>)"
            R"(<button type="submit">import selected</button> <button type="submit" name="import_all" value="1">import all new</button></form>)"
            R"(<h3>already indexed</h3><ul><li style="opacity:0.5">Old <small>(https://a.example/old)</small> — already indexed</li></ul><a href="/subscriptions">back</a>)"))
      << html;
  EXPECT_THAT(html, Not(HasSubstr("javascript:")));
  EXPECT_EQ(column("SELECT count(*) FROM remote_pages"), "0");  // shown only

  // After the first sync, browse reads the stored pages. The friend's list is changed right after
  // it, so finding "Changed" on the page would mean that the list had been fetched again.
  sync(id);
  mesh.serve(HASH_A, full_list("Alice", {site("https://a.example/changed", "Changed")}));
  html = browse(id).body;
  EXPECT_THAT(html, HasSubstr("<p>2 site(s) available, 1 new</p>"));  // the stored list
  EXPECT_THAT(html, HasSubstr("[x] [y]"));
  EXPECT_THAT(html, Not(HasSubstr("Changed")));
  EXPECT_EQ(mesh.calls().size(), 2u);  // one browse, one sync: the stored list needs no fetch
}

TEST_F(Subscriptions, BrowseFailures) {
  EXPECT_EQ(browse(42).status, 404);
  const long long a = add_subscription(HASH_A);
  const long long b = add_subscription(HASH_B, "Bob");
  const long long c = add_subscription(HASH_C);
  // Three ways to fail: sharing is disabled, the peer has no script and so no path, and the list
  // has 100,001 entries where 100,000 is the limit. Only the first is named to the user.
  mesh.script(HASH_A, [](const std::string&) -> json { throw mesh::SharingDisabledError(); });
  // Refused by its size alone, whatever the records are.
  mesh.serve(HASH_C, json{{"sites", std::vector<int>(100'001, 0)}});
  EXPECT_THAT(browse(a).body, HasSubstr("<p>That instance has sharing disabled.</p>"));
  EXPECT_THAT(browse(b).body, HasSubstr("<p>Could not fetch sites from that instance.</p>"));
  EXPECT_THAT(browse(c).body, HasSubstr("<p>Could not fetch sites from that instance.</p>"));

  // A live list shows no more than a stored one.
  json sites = json::array();
  // One record more than the page shows: with MAX_BROWSE at 5000, the 5,001 records sent come out
  // as 5000 available and 5000 new. This browse also follows a failed one of the same
  // subscription, so a failure must not be kept as that subscription's answer.
  for (int i = 0; i < MAX_BROWSE + 1; ++i) sites.push_back(site("https://x.example/" + std::to_string(i), "x"));
  mesh.serve(HASH_B, full_list("B", sites));
  EXPECT_THAT(browse(b).body, HasSubstr("<p>5000 site(s) available, 5000 new</p>"));

  // A live list without sites: nothing to pick, no buttons; the name falls back to the hash.
  mesh.serve(HASH_A, json{{"name", "A"}});
  const std::string html = browse(a).body;
  EXPECT_THAT(html, HasSubstr("<h1>browsing: " + HASH_A + "</h1><p>0 site(s) available, 0 new</p>"));
  EXPECT_THAT(html, Not(HasSubstr("import selected")));
}

TEST_F(Subscriptions, SyncNowWhileRunningOnlyRedirects) {
  const long long id = add_subscription(HASH_A, "Alice");
  mesh.serve(HASH_A, full_list("Alice", {site("https://a.example/1", "one")}));
  // The hold keeps the sync inside its fetch, so the page and the second click below meet a sync
  // that is certainly still running.
  mesh.hold(HASH_A);
  EXPECT_EQ(handle_subscription_sync(id).status, 302);
  // Read without any wait: the handler has to write "syncing" before it redirects, or the page the
  // browser loads next could still show the old status.
  EXPECT_EQ(status(id), "syncing");
  const Response again = handle_subscription_sync(id);
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(*again.headers.get("Location"), "/subscriptions");

  const std::string html = handle_subscriptions().body;
  EXPECT_THAT(html, HasSubstr(R"(<div style="margin-top:0.4rem;font-size:0.85rem;color:#2070c0">syncing...</div>)"));
  EXPECT_THAT(html, HasSubstr(R"(<a href="/subscriptions/browse/1">browse</a><button disabled>syncing...</button>)"));
  EXPECT_THAT(html, HasSubstr("<button disabled>syncing...</button></form>"));  // sync all
  EXPECT_THAT(html, Not(HasSubstr("sync now")));

  mesh.release_all();
  _wait_for_syncs();
  EXPECT_FALSE(_sync_running(id));
  EXPECT_EQ(status(id), "done:1");
  // One fetch for two clicks: the second request found the sync running and did not queue another.
  EXPECT_EQ(mesh.calls().size(), 1u);
  EXPECT_THAT(handle_subscriptions().body, HasSubstr("sync now"));
}

TEST_F(Subscriptions, SyncAllStartsAutoSyncSubscriptionsThatAreNotRunning) {
  EXPECT_THAT(handle_subscription_syncall().body, HasSubstr("<p>No subscriptions have auto-sync enabled.</p>"));
  const long long a = add_subscription(HASH_A);
  const long long b = add_subscription(HASH_B);
  add_subscription(HASH_C);
  for (const auto& h : {HASH_A, HASH_B, HASH_C}) mesh.serve(h, full_list("x", json::array()));
  handle_subscription_autosync(a);
  handle_subscription_autosync(b);
  // Subscription b is already running when "sync all" comes, and the hold makes sure it has not
  // finished by then. It must be passed over, a must be started, and the third, without auto-sync,
  // must be left alone; the fetch counts below show all three.
  mesh.hold(HASH_B);
  handle_subscription_sync(b);

  EXPECT_EQ(handle_subscription_syncall().status, 302);
  mesh.release_all();
  _wait_for_syncs();
  std::map<std::string, int> fetched;
  for (const auto& [hash, since] : mesh.calls()) ++fetched[hash];
  EXPECT_EQ(fetched, (std::map<std::string, int>{{HASH_A, 1}, {HASH_B, 1}}));
  EXPECT_EQ(status(a), "done:0");

  // Switching twice turns it off again.
  handle_subscription_autosync(a);
  // The first was switched on and off again, the second on once, the third never. The inner query
  // fixes the order by id before the values are joined.
  EXPECT_EQ(column("SELECT group_concat(auto_sync) FROM (SELECT auto_sync FROM subscriptions ORDER BY id)"), "0,1,0");
}

// Syncs of different subscriptions run at the same time; each waits for the other's commit.
TEST_F(Subscriptions, ConcurrentSyncsAllComplete) {
  std::vector<long long> ids;
  for (int s = 0; s < 6; ++s) {
    // Pads the number to a full-length hash: 1 becomes 31 zeros and a 1. Each subscription thus
    // has a peer of its own and the syncs meet only in the database.
    const std::string hash = fmt::format("{:032x}", s + 1);
    ids.push_back(add_subscription(hash));
    json sites = json::array();
    for (int i = 0; i < 200; ++i) sites.push_back(site(fmt::format("https://{}.example/{}", s, i), "t"));
    mesh.serve(hash, full_list("x", sites));
  }
  // Six syncs of 200 records each are started together, three times over. A sync that gave up
  // because another held the database would leave an error in place of "done:200". The first round
  // inserts the pages and the later ones update them.
  for (int round = 0; round < 3; ++round) {
    {
      auto conn = store::get_db();  // full syncs again: each reads its pages, then writes
      conn->run("UPDATE subscriptions SET last_sync = ''");
      conn->commit();
    }
    for (const auto id : ids) handle_subscription_sync(id);
    _wait_for_syncs();
    for (const auto id : ids) EXPECT_EQ(status(id), "done:200") << "round " << round << ", subscription " << id;
  }
}

TEST_F(Subscriptions, SyncRunsAtALowerPriorityThanThePages) {
  const long long id = add_subscription(HASH_A);
  // On Linux the nice value belongs to a thread, so it is asked for by thread id. The fetcher runs
  // on the sync's own thread and therefore reads that thread's value, while the same lambda called
  // from the test reads the test's.
  const auto niceness = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  // Lies outside the range of nice values, -20 to 19, so a fetcher that was never called cannot
  // pass for one that ran.
  int sync_niceness = -100;
  set_site_list_fetcher([&](std::string_view, std::string_view) {
    sync_niceness = niceness();
    return full_list("Alice", json::array()).dump();
  });
  sync(id);
  EXPECT_EQ(status(id), "done:0");
  // The kernel caps niceness at 19. If the test process itself is started with a raised value, the
  // sum could go beyond that, hence the minimum.
  EXPECT_EQ(sync_niceness, std::min(niceness() + util::BACKGROUND_NICENESS, 19));
}

TEST_F(Subscriptions, SyncOfAMissingSubscription) {
  const long long id = add_subscription(HASH_A);
  // Deleting first gives an id that was once valid, as when a page still open in the browser posts
  // "sync now" for a removed subscription. The sync must stop at the missing row, before it asks
  // any peer.
  handle_subscription_delete(id);
  sync(id);
  EXPECT_EQ(status(id), "error:Subscription not found.");
  EXPECT_TRUE(mesh.calls().empty());
}

TEST_F(Subscriptions, SyncFailuresAreReportedOnTheCard) {
  const long long a = add_subscription(HASH_A);
  const long long b = add_subscription(HASH_B);
  mesh.script(HASH_A, [](const std::string&) -> json { throw mesh::SharingDisabledError(); });
  sync(a);
  sync(b);  // no path
  EXPECT_EQ(status(a), "error:That instance has sharing disabled.");
  const std::string unreachable = "Could not sync — Could not reach " + HASH_B + " after 2 attempts: Could not find path to " +
                                  HASH_B + " (60s timeout)";
  EXPECT_EQ(status(b), "error:" + unreachable);
  const std::string html = handle_subscriptions().body;
  EXPECT_THAT(html, HasSubstr("color:#c03030\">" + unreachable + "</div>"));
  EXPECT_THAT(html, HasSubstr("color:#c03030\">That instance has sharing disabled.</div>"));
  // A failed sync must leave last_sync empty, since the card would otherwise show a time at which
  // nothing was received.
  EXPECT_EQ(column("SELECT count(*) FROM subscriptions WHERE last_sync != ''"), "0");
}

TEST_F(Subscriptions, RemoteNameAbsentKeepsEmptyEmpties) {
  const long long id = add_subscription(HASH_A, "Alice");
  // The name has three cases. Absent or not a text, it keeps the stored one; an empty text is a
  // real answer and replaces it, after which the card falls back to "unknown".
  mesh.serve(HASH_A, json{{"sites", json::array()}});
  sync(id);
  EXPECT_EQ(column("SELECT name FROM subscriptions"), "Alice");
  mesh.serve(HASH_A, json{{"name", 5}});  // not text: as if absent
  sync(id);
  EXPECT_EQ(column("SELECT name FROM subscriptions"), "Alice");
  mesh.serve(HASH_A, json{{"name", ""}});
  sync(id);
  EXPECT_EQ(column("SELECT name FROM subscriptions"), "");
  EXPECT_THAT(handle_subscriptions().body, HasSubstr("<b>unknown</b>"));
}

#ifdef BRACKEN_HAVE_ONNXRUNTIME
// With semantic search on, every synced record gets its one vector, committed record by record;
// a record the database refuses between two embeddings is skipped and the sync goes on.
TEST_F(Subscriptions, SyncEmbedsEachRecordWithSemanticSearchOn) {
  // The model session and the vector index belong to the process, not to the test's database. They
  // are emptied here and again at the end, so that neither an earlier nor a later test sees
  // vectors of another database.
  semantic::_unload_session();
  semantic::_clear_index();
  testing::install_model(semantic::MODEL_DIR());
  semantic::_get_session();  // embed never loads the model itself
  store::set_setting("semantic_search", "1");
  {
    auto conn = store::get_db();
    // RAISE(ABORT) undoes just the refused statement and leaves the transaction open, so the sync
    // can go on to the next record. Of the three records two are stored, which is the "done:2"
    // below.
    conn->exec("CREATE TRIGGER refuse BEFORE INSERT ON remote_pages WHEN new.url = 'https://a.example/refused' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  const long long id = add_subscription(HASH_A, "Alice");
  mesh.serve(HASH_A, full_list("Alice", {site("https://a.example/1", "Tide tables", "high water at dawn"),
                                         site("https://a.example/refused", "Refused"),
                                         site("https://a.example/2", "Lichen")}));
  sync(id);
  EXPECT_EQ(status(id), "done:2");
  EXPECT_NE(column("SELECT last_sync FROM subscriptions"), "");
  // A chunk's text is the title, followed by a colon and the note if there is one: "Tide tables:
  // high water at dawn", but plain "Lichen" for a record without a note.
  EXPECT_EQ(column("SELECT group_concat(c.chunk_text, '|') FROM chunks c JOIN remote_pages r ON r.id = c.remote_page_id "
                   "ORDER BY r.url"),
            "Tide tables: high water at dawn|Lichen");
  EXPECT_EQ(semantic::_index_stats().size, 2u);
  // Friends' vectors are candidates of their own, never among the user's own pages'.
  EXPECT_EQ(semantic::_index_stats(semantic::Pool::remote).size, 2u);
  EXPECT_FALSE(semantic::_index_stats(semantic::Pool::own).exists);

  // A later sync replaces the changed record's vector: the old one leaves the index at once.
  mesh.serve(HASH_A, json{{"name", "Alice"}, {"sites", json::array({site("https://a.example/2", "Lichen", "on stone")})}});
  // This answer has no all_urls, so nothing is deleted: the Tide tables record stays although it
  // is not listed. Just one record is applied, giving "done:1", and its new note changes the text
  // that is embedded.
  sync(id);
  EXPECT_EQ(status(id), "done:1");
  EXPECT_EQ(column("SELECT group_concat(chunk_text, '|') FROM chunks"), "Tide tables: high water at dawn|Lichen: on stone");
  const auto remote_ids = [] {
    auto conn = store::get_db();
    return conn->query<std::int64_t>("SELECT id FROM chunks ORDER BY id");
  };
  EXPECT_EQ(semantic::_indexed_ids(semantic::Pool::remote), remote_ids());
  // The replaced vector is counted as deleted, and the ids in the index must equal the chunk ids
  // in the database. An id left over in the index would lead a search to a chunk that no longer
  // exists.
  EXPECT_EQ(semantic::_index_stats(semantic::Pool::remote).deleted, 1u);

  // Unsubscribing takes its vectors out of the index with its pages.
  handle_subscription_delete(id);
  // Checked in the index itself, since deleting the database rows would not by itself take the
  // vectors out of memory.
  EXPECT_EQ(semantic::_index_stats(semantic::Pool::remote).size, 0u);
  EXPECT_TRUE(semantic::_indexed_ids().empty());
  semantic::_unload_session();
  semantic::_clear_index();
}
#endif

TEST_F(Subscriptions, FirstSyncIsFullAndLaterOnesAskForChanges) {
  const long long id = add_subscription(HASH_A, "Alice");
  const long long other = add_subscription(HASH_B, "Bob");
  // Not in the all_urls sent below, so the first sync deletes it. The same URL is also given to
  // another subscription and to the saved pages, to show that the deletion is limited to this
  // subscription's rows.
  add_remote(id, "https://a.example/gone");
  add_remote(id, "https://a.example/kept", "old title");
  add_remote(other, "https://a.example/gone");  // another subscription's page of the same URL
  add_local("https://a.example/gone");           // and a saved page of it

  store::set_setting("semantic_search", "1");  // no embeddings yet: the records still count
  // The all_urls names three pages but only two have records. The third, "hidden", is neither
  // stored nor counted, so the status is "done:2". The kept page is updated in place with its new
  // title, note and tags.
  mesh.serve(HASH_A, full_list("Alice", {site("https://a.example/kept", "new title", "n", {"a", "b"}),
                                         site("https://a.example/3", "three")},
                               json::array({"https://a.example/kept", "https://a.example/3", "https://a.example/hidden"})));
  sync(id);
  EXPECT_EQ(status(id), "done:2");
  EXPECT_EQ(remote_rows(id), (std::vector<std::string>{"https://a.example/3|three||", "https://a.example/kept|new title|n|a,b"}));
  EXPECT_EQ(remote_urls(other), std::vector<std::string>{"https://a.example/gone"});
  EXPECT_EQ(column("SELECT count(*) FROM pages WHERE url = 'https://a.example/gone'"), "1");
  const std::string last_sync = column("SELECT last_sync FROM subscriptions WHERE id = 1");
  // Nineteen characters is the form 2026-01-02T03:04:05, with a T at index 10 and no fraction or
  // zone.
  ASSERT_EQ(last_sync.size(), 19u);
  EXPECT_EQ(last_sync[10], 'T');

  // The next `since` is the friend's clock: with no snapshot in the answer (an older instance),
  // the newest last_modified it sent. Nothing of this machine's clock is used.
  EXPECT_EQ(column("SELECT watermark FROM subscriptions WHERE id = 1"), "");
  json stamped = site("https://a.example/3", "three");
  // A time well apart from this machine's clock, so a watermark taken from the local time could
  // not be mistaken for the friend's.
  stamped["last_modified"] = "2031-05-06T07:08:09";
  mesh.serve(HASH_A, full_list("Alice", {stamped, site("https://a.example/kept", "new title", "n", {"a", "b"})}));
  sync(id);
  EXPECT_EQ(column("SELECT watermark FROM subscriptions WHERE id = 1"), "2031-05-06T07:08:09");

  // A partial answer of an older instance says nothing about removals: the full list follows.
  mesh.serve(HASH_A, json{{"name", "Alice"}, {"sites", json::array()}});
  // The number of calls so far, used below as an index into the log: calls[before] is the request
  // for changes, and calls[before + 1] the request for the full list that follows in the same
  // sync.
  const auto before = mesh.calls().size();
  sync(id);
  const auto calls = mesh.calls();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls[before].second, "2031-05-06T07:08:09");
  EXPECT_EQ(calls[before + 1].second, "");
  EXPECT_EQ(status(id), "done:0");
  EXPECT_EQ(remote_urls(id).size(), 2u);  // that "full" list carries no all_urls: nothing deleted
}

// A stored last_sync from before the watermark was kept is this machine's clock: never a since.
TEST_F(Subscriptions, AnOldLastSyncIsNotTrusted) {
  // The row gets a last_sync but no watermark. The sync must therefore ask with an empty since,
  // just as for a subscription that was never synced.
  const long long id = add_subscription(HASH_A, "Alice", "2026-01-02T03:04:05");
  mesh.serve(HASH_A, full_list("Alice", {site("https://a.example/1", "one")}));
  sync(id);
  EXPECT_EQ(mesh.calls().back().second, "");
  EXPECT_EQ(status(id), "done:1");
}

// Answers of a current instance: its snapshot is the next since, whatever its clock says
// against this one's; removals apply; a total that does not add up brings the full list.
TEST_F(Subscriptions, PartialSyncsFollowTheFriendsList) {
  const long long id = add_subscription(HASH_A, "Alice");
  // One snapshot lies in the past and one far in the future, so a comparison with the local clock
  // anywhere in the sync would break one of the two rounds. The text has to be stored and sent
  // back unchanged.
  for (const char* snapshot : {"2001-01-01T00:00:00", "2099-12-31T23:59:59"}) {
    SCOPED_TRACE(snapshot);
    json full = full_list("Alice", {site("https://a.example/1", "one"), site("https://a.example/2", "two"),
                                    site("https://a.example/3", "three")});
    full["snapshot"] = snapshot;
    full["total"] = 3;
    mesh.serve(HASH_A, full);
    sync(id);
    EXPECT_EQ(status(id), "done:3");
    EXPECT_EQ(column("SELECT watermark FROM subscriptions WHERE id = 1"), snapshot);

    // One edited, one removed, one new: the partial answer is enough.
    json partial{{"name", "Alice"},
                 {"snapshot", "2050-06-01T00:00:00"},
                 {"total", 3},
                 {"sites", json::array({site("https://a.example/1", "one, renamed", "n", {"t"}),
                                        site("https://a.example/4", "four")})},
                 {"removed", json::array({"https://a.example/2", "https://a.example/never-had"})}};
    // Answers as a friend would: the full list for an empty since, the changes otherwise. Which of
    // the two was used can then be told from the stored rows as well as from the call log.
    mesh.script(HASH_A, [partial, full](const std::string& since) { return since.empty() ? full : partial; });
    const auto before = mesh.calls().size();
    sync(id);
    // Pages 1, 2 and 3 are held. Page 2 is removed and page 4 added, which makes three again and
    // equals the total sent, so one request is enough. The removal of a page never held changes
    // nothing and is no error. "done:2" counts the two records applied, not the removal.
    EXPECT_EQ(mesh.calls().size(), before + 1);
    EXPECT_EQ(mesh.calls().back().second, snapshot);
    EXPECT_EQ(status(id), "done:2");
    EXPECT_EQ(remote_rows(id), (std::vector<std::string>{"https://a.example/1|one, renamed|n|t", "https://a.example/3|three||",
                                                         "https://a.example/4|four||"}));
    EXPECT_EQ(column("SELECT watermark FROM subscriptions WHERE id = 1"), "2050-06-01T00:00:00");

    // A total that differs from what is held after the changes: the full list is fetched and
    // applied instead, in the same sync.
    partial["total"] = 5;
    partial["removed"] = json::array();
    partial["sites"] = json::array();
    mesh.script(HASH_A, [partial, full](const std::string& since) { return since.empty() ? full : partial; });
    sync(id);
    EXPECT_EQ(mesh.calls().back().second, "");
    EXPECT_EQ(status(id), "done:3");
    EXPECT_EQ(remote_urls(id), (std::vector<std::string>{"https://a.example/1", "https://a.example/2", "https://a.example/3"}));
    // The watermark comes from the full answer, even though that is earlier than the 2050 stored
    // before. It always belongs to the answer that was applied, so it may move backwards.
    EXPECT_EQ(column("SELECT watermark FROM subscriptions WHERE id = 1"), snapshot);
  }
}

TEST_F(Subscriptions, ControlCharactersAreRemovedFromAFriendsText) {
  const long long id = add_subscription(HASH_A, "Alice");
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, which would end a plain C string. "a\x02" "b" is written in
  // two pieces because \x02b would be read as a single escape. A title loses its control
  // characters; the note keeps line breaks, tab and 0x7f; a tag left empty by the removal is
  // dropped, so the tags become "ab,ok".
  mesh.serve(HASH_A, full_list("Alice", {site("https://a.example/1", "ti\0t\x01le\x1f"s, "line\nnext\ttab\rend\x7f",
                                              {"a\x02" "b", "\0"s, "ok"})}));
  sync(id);
  EXPECT_EQ(remote_rows(id), std::vector<std::string>{"https://a.example/1|title|line\nnext\ttab\rend\x7f|ab,ok"});
}

TEST_F(Subscriptions, HostileListsStoreOnlyWhatIsSafe) {
  const std::string big(10 << 20, 'x');
  const std::string long_url = "https://a.example/" + std::string(8192 - 18, 'u');  // exactly 8 KiB
  json many = {{"name", "x"}, {"sites", json::array()}, {"all_urls", json::array()}};
  // Two lists above the limit of 100,000: one in its records, with an empty all_urls, and one in
  // its all_urls, with no records. Each count has to be checked on its own, and before anything is
  // stored.
  for (int i = 0; i < 200'000; ++i)
    many["sites"].push_back({{"url", "https://m.example/" + std::to_string(i)}, {"title", "m"}});
  json many_urls = {{"name", "x"}, {"sites", json::array()}, {"all_urls", json::array()}};
  for (int i = 0; i < 100'001; ++i) many_urls["all_urls"].push_back("https://m.example/" + std::to_string(i));

  struct Case {
    std::string what;
    json document;
    std::string status;
    std::vector<std::string> stored;
  };
  const std::string refused = "error:Could not sync — the site list holds more than 100,000 records.";
  // Two levels of refusal are told apart. A bad record is dropped and the rest of the list is
  // kept, so "done:1" counts what was stored. A list that is too long or has the wrong shape fails
  // as a whole and stores nothing. Schemes are compared without regard to case, yet the stored URL
  // keeps the spelling it was sent with.
  Case cases[] = {
      {"script and other schemes",
       full_list("x", {site("javascript:alert(1)", "js"), site("JAVASCRIPT:alert(1)", "js"), site("data:text/html,x", "d"),
                       site(" https://a.example/blank", "leading blank"), site("HTTPS://a.example/ok", "ok")}),
       "done:1", {"HTTPS://a.example/ok"}},
      {"10 MB title, note and tags",
       full_list("x", {site("https://a.example/1", big), site("https://a.example/2", "t", big),
                       site("https://a.example/3", "t", "", {big}), site("https://a.example/4", "fine")}),
       "done:1", {"https://a.example/4"}},
      {"URL lengths", full_list("x", {site(long_url, "8k"), site(long_url + "u", "8k+1")}), "done:1", {long_url}},
      {"200,000 records", std::move(many), refused, {}},
      {"100,001 URLs", std::move(many_urls), refused, {}},
      {"records that are not objects",
       full_list("x", {json(1), json("https://a.example/s"), json(nullptr), json::array({"https://a.example/a"}),
                       site("https://a.example/ok", "ok")}),
       "done:1", {"https://a.example/ok"}},
      {"missing or odd members",
       full_list("x", {json{{"url", "https://a.example/1"}}, json{{"title", "t"}}, json{{"url", 5}, {"title", "t"}},
                       json{{"url", "https://a.example/2"}, {"title", 5}},
                       json{{"url", "https://a.example/3"}, {"title", "t"}, {"note", 5}},
                       json{{"url", "https://a.example/4"}, {"title", "bare"}}}),
       "done:1", {"https://a.example/4"}},
      {"tags not a list of text",
       full_list("x", {json{{"url", "https://a.example/1"}, {"title", "t"}, {"tags", "a,b"}},
                       json{{"url", "https://a.example/2"}, {"title", "t"}, {"tags", json::array({1})}},
                       json{{"url", "https://a.example/3"}, {"title", "t"}, {"tags", json::array({json::array({"x"})})}},
                       site("https://a.example/4", "t", "", {"ok"})}),
       "done:1", {"https://a.example/4"}},
      {"sites not a list", json{{"name", "x"}, {"sites", json::object()}}, "error:Could not sync — the site list is malformed.", {}},
      {"all_urls not a list", json{{"name", "x"}, {"sites", json::array()}, {"all_urls", "x"}},
       "error:Could not sync — the site list is malformed.", {}},
      {"not an object", json::array(), "error:Could not sync — the site list is not a JSON object.", {}},
  };
  int n = 0;
  for (auto& c : cases) {
    // Each case gets a new hash and a new subscription, so its stored pages and status cannot come
    // from the case before.
    const std::string hash = fmt::format("{:032x}", ++n);
    const long long id = add_subscription(hash);
    mesh.serve(hash, std::move(c.document));
    sync(id);
    EXPECT_EQ(status(id), c.status) << c.what;
    EXPECT_EQ(remote_urls(id), c.stored) << c.what;
  }
}

TEST_F(Subscriptions, AFailedSyncKeepsTheEarlierRemotePages) {
  const long long id = add_subscription(HASH_A, "Alice");
  add_remote(id, "https://a.example/1", "one");
  add_remote(id, "https://a.example/2", "two");
  // Every part of this update would show if it were kept: page 1 gets a new title, page 2 is
  // missing from all_urls and would be deleted, page 9 is new, and the name changes.
  const json update = full_list("Alice v2", {site("https://a.example/1", "ONE"), site("https://a.example/9", "nine")});

  struct Case { std::string what, trigger; };
  const Case cases[] = {
      // the last statement of the sync fails after the deletions and upserts ran
      {"update refused", "CREATE TRIGGER t BEFORE UPDATE ON subscriptions BEGIN SELECT RAISE(ABORT, 'boom'); END"},
      // an upsert makes SQLite give up the whole transaction
      {"transaction given up", "CREATE TRIGGER t BEFORE INSERT ON remote_pages BEGIN SELECT RAISE(ROLLBACK, 'gone'); END"},
  };
  for (const auto& c : cases) {
    {
      auto conn = store::get_db();
      conn->exec(c.trigger);
    }
    mesh.serve(HASH_A, update);
    sync(id);
    EXPECT_TRUE(status(id).starts_with("error:")) << c.what << ": " << status(id);
    // The title, the deletion, the insertion and, in the next check, the name and last_sync must
    // all be as before. After RAISE(ROLLBACK) SQLite has already ended the transaction itself, so
    // a sync that simply carried on would write its later statements outside of one.
    EXPECT_EQ(remote_rows(id), (std::vector<std::string>{"https://a.example/1|one||", "https://a.example/2|two||"})) << c.what;
    EXPECT_EQ(column("SELECT name || '|' || last_sync FROM subscriptions"), "Alice|") << c.what;
    auto conn = store::get_db();
    // Both triggers are named t and the next case creates its own, so this one has to go first. It
    // must also be gone for the last sync below, which is to fail on the peer alone.
    conn->exec("DROP TRIGGER t");
  }
  // The peer vanishing leaves them too.
  mesh.script(HASH_A, [](const std::string&) -> json {
    throw mesh::ConnectionError("Could not reach it", mesh::Failure::request_failed);
  });
  sync(id);
  EXPECT_EQ(status(id), "error:Could not sync — Could not reach it");
  EXPECT_EQ(remote_urls(id).size(), 2u);
}

TEST_F(Subscriptions, DeleteRemovesTheRemotePagesButNotTheStatus) {
  const long long a = add_subscription(HASH_A);
  const long long b = add_subscription(HASH_B);
  // Both subscriptions hold the same URL, so a deletion by URL instead of by subscription would
  // take the other's page as well.
  add_remote(a, "https://a.example/1");
  add_remote(b, "https://a.example/1");
  store::set_setting("sync_status_" + std::to_string(a), "done:1");
  EXPECT_EQ(handle_subscription_delete(a).status, 302);
  EXPECT_EQ(column("SELECT group_concat(subscription_id) FROM remote_pages"), std::to_string(b));
  EXPECT_EQ(column("SELECT count(*) FROM subscriptions"), "1");
  EXPECT_EQ(status(a), "done:1");
}

TEST_F(Subscriptions, SyncedPagesShowOnTheSearchPageUnderTheSubscriptionName) {
  // Stored without a name. The heading on the search page can therefore only show the name that
  // the sync took from the friend's list, and the name holds markup to check its escaping.
  const long long id = add_subscription(HASH_A);
  mesh.serve(HASH_A, full_list("Alice <3>", {site("https://a.example/mesh", "Mesh radio notes", "<i>")}));
  sync(id);
  const std::string html = handle_search({{"q", "radio"}}).body;
  EXPECT_THAT(html, HasSubstr(R"(<summary>from Alice &lt;3&gt; (1)</summary>)")) << html;
  EXPECT_THAT(html, HasSubstr(R"(<a href="https://a.example/mesh" rel="noreferrer noopener">Mesh radio notes</a>)"));
}

TEST_F(Subscriptions, RoutesGoThroughTheDispatcher) {
  const long long id = add_subscription(HASH_A, "Alice");
  mesh.serve(HASH_A, full_list("Alice", json::array()));
  Request get;
  get.path = "/subscriptions";
  EXPECT_THAT(dispatch_request(get).body, HasSubstr("<b>Alice</b>"));
  get.path = "/subscriptions/browse/" + std::to_string(id);
  // Nothing needs to be waited for here: the heading is the same on the page that reports the
  // running fetch and on the finished one.
  EXPECT_THAT(dispatch_request(get).body, HasSubstr("<h1>browsing: Alice</h1>"));

  Request post;
  post.method = "POST";
  // A POST has to carry the same token in the cookie and in the form. This one request is used for
  // every path below; just the path changes.
  post.cookies["_csrf"] = "token";
  post.body.add("_csrf", "token");
  struct Case { std::string path; int status; };
  // The deletion comes last because the paths before it use subscription 1. Pick and add answer
  // 200 since the form names no sites and no hash, so each shows a message instead of starting a
  // job. An id that is not a number is refused with 400.
  const Case cases[] = {
      {"/subscriptions/autosync/1", 302}, {"/subscriptions/sync/1", 302},    {"/subscriptions/syncall", 302},
      {"/subscriptions/pick", 200},       {"/subscriptions/add", 200},       {"/subscriptions/sync/x", 400},
      {"/subscriptions/delete/1", 302},
  };
  for (const auto& c : cases) {
    post.path = c.path;
    EXPECT_EQ(dispatch_request(post).status, c.status) << c.path;
    _wait_for_syncs();
  }
  EXPECT_EQ(column("SELECT count(*) FROM subscriptions"), "0");

  get.path = "/subscriptions/subscribing/999";
  EXPECT_EQ(dispatch_request(get).status, 404);
  get.path = "/subscriptions/importing/999";
  EXPECT_EQ(dispatch_request(get).status, 404);
}

// Subscribing answers at once; the job's page shows it working, survives reloads, and ends on
// the very page the form used to answer with after the fetch.
TEST_F(Subscriptions, SubscribeAnswersAtOnceAndItsPageFollowsTheFetch) {
  struct Case { std::string hash; std::function<void()> script; std::string message; };
  const Case cases[] = {
      {HASH_A, [&] { mesh.serve(HASH_A, full_list("Alice <1>", json::array())); }, "Subscribed to Alice &lt;1&gt;."},
      {HASH_B, [&] { mesh.script(HASH_B, [](const std::string&) -> json { throw mesh::SharingDisabledError(); }); },
       "That instance has sharing disabled."},
      {HASH_C, [] {}, "Could not reach that instance."},
  };
  for (const auto& c : cases) {
    c.script();
    // Holds the third peer too, although it has no script. Its fetch waits like the others and
    // fails only after the release, so the waiting page is seen for success and failure alike.
    mesh.hold(c.hash);
    const Response r = handle_subscription_add({{"dest_hash", c.hash}});
    ASSERT_EQ(r.status, 302) << c.hash;
    const long long job = job_of(r);
    EXPECT_EQ(*r.headers.get("Location"), "/subscriptions/subscribing/" + std::to_string(job));
    // Loaded twice, since looking at the job must neither end it nor start another fetch.
    for (int reload = 0; reload < 2; ++reload) {
      const Response page = handle_subscription_subscribing(job);
      EXPECT_EQ(page.status, 200);
      EXPECT_NE(page.headers.get("Refresh"), nullptr);
      EXPECT_THAT(page.body, HasSubstr("<p>Subscribing: asking for its name (")) << page.body;
    }
    EXPECT_EQ(column("SELECT count(*) FROM subscriptions WHERE dest_hash = '" + c.hash + "'"), "0");

    mesh.release_all();
    _wait_for_syncs();
    const Response done = handle_subscription_subscribing(job);
    EXPECT_EQ(done.headers.get("Refresh"), nullptr);
    // The page shown at the end must equal the subscriptions page with the message on top, byte
    // for byte. The message goes in as HTML, which is why the expected name is already escaped in
    // the first case.
    EXPECT_EQ(done.body, handle_subscriptions(c.message).body) << c.hash;
  }
  EXPECT_EQ(column("SELECT group_concat(dest_hash) FROM subscriptions"), HASH_A);
  EXPECT_EQ(handle_subscription_subscribing(999).status, 404);
}

// Subscribing asks for the name alone; the friend's list is the first sync's business.
TEST_F(Subscriptions, SubscribingAsksOnlyForTheName) {
  std::vector<std::string> asked;
  library::set_name_fetcher([&](std::string_view hash) {
    asked.emplace_back(hash);
    return std::string(R"({"name": "fern"})");
  });
  // The list carries another name than the name fetcher gives. Storing "fern" with no list call
  // logged shows that a set name fetcher is used in place of the list.
  mesh.serve(HASH_A, full_list("Alice", {site("https://a.example/1", "One")}));
  const Response page = subscribe({{"dest_hash", HASH_A}});
  // The lambda refers to a local vector of this test. TearDown runs after that vector is gone, so
  // the fetcher is taken out here.
  library::set_name_fetcher({});
  EXPECT_THAT(page.body, HasSubstr("Subscribed to fern.")) << page.body;
  EXPECT_EQ(asked, std::vector<std::string>{HASH_A});
  EXPECT_TRUE(mesh.calls().empty());
  EXPECT_EQ(column("SELECT name FROM subscriptions WHERE dest_hash = '" + HASH_A + "'"), "fern");
}

// While a list arrives, its card (or, for an older friend that sends its whole list when
// subscribing, the subscribing page) says how far it has come; afterwards the line is gone.
TEST_F(Subscriptions, ASlowTransferShowsItsProgress) {
  set_site_list_fetcher([this](std::string_view hash, std::string_view since) {
    // Reported from the fetcher, on the thread of the running sync, which is how the figures reach
    // the right card. It comes before mesh.fetch, so once the call is in the log the progress has
    // been set as well.
    library::report_fetch_progress(12 * 1024, 40 * 1024);
    return mesh.fetch(hash, since).dump();
  });
  mesh.serve(HASH_A, full_list("Alice", {site("https://a.example/1", "One")}));
  mesh.hold(HASH_A);
  const long long id = add_subscription(HASH_A, "Alice");
  ASSERT_EQ(handle_subscription_sync(id).status, 302);
  // Polls for up to 500 times 10 ms, five seconds. The fetch starts on another thread, so the
  // progress may not be there yet when the handler has returned.
  for (int i = 0; i < 500 && mesh.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(handle_subscriptions().body, HasSubstr("syncing... receiving 12 of 40 KB"));
  mesh.release_all();
  _wait_for_syncs();
  EXPECT_THAT(handle_subscriptions().body, Not(HasSubstr("receiving")));
  EXPECT_EQ(status(id), "done:1");

  std::promise<void> go;
  // A std::function must be copyable and a plain future is not, hence the shared one, which the
  // fetcher captures by value.
  std::shared_future<void> released = go.get_future().share();
  // Released also when an assertion below ends the test early.
  struct Release {
    std::promise<void>& go;
    bool done = false;
    void now() {
      // Setting a promise twice throws, and now() runs once in the test and again from the
      // destructor, so the flag lets just the first call through. Without the destructor, a failed
      // assertion would leave the fetcher waiting and TearDown would hang on the sync.
      if (!done) go.set_value();
      done = true;
    }
    ~Release() { now(); }
  } release{go};
  library::set_name_fetcher([released](std::string_view) {
    library::report_fetch_progress(3 * 1024, 9 * 1024);
    released.wait();
    return full_list("Bob", {site("https://b.example/1", "One")}).dump();
  });
  const Response r = handle_subscription_add({{"dest_hash", HASH_B}});
  ASSERT_EQ(r.status, 302);
  const long long job = job_of(r);
  // Waits for the job's own progress text, since the mesh is not called in this part and its log
  // cannot tell when the fetch has begun. The limit is five seconds, as above.
  for (int i = 0; i < 500 && library::job_view(job)->progress != "receiving 3 of 9 KB"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(handle_subscription_subscribing(job).body, HasSubstr("Subscribing: receiving 3 of 9 KB ("));
  release.now();
  _wait_for_syncs();
  EXPECT_THAT(handle_subscription_subscribing(job).body, HasSubstr("Subscribed to Bob."));
}

// A first sync comes in pages, each kept when it arrives: one that is cut off resumes at the
// page where it stopped, and ends with the snapshot of its first page as its watermark.
TEST_F(Subscriptions, AnInterruptedFirstSyncResumesAtItsPage) {
  // Three pages of two records; cursors are the last row's id of each page.
  const auto page = [](int n, std::optional<std::string> next, const std::string& snapshot) {
    // Page n holds the records 2n and 2n + 1, so page 0 has 0 and 1 and page 2 has 4 and 5. The
    // total of 6 is the same on each page, while the snapshot differs, which makes it visible
    // which page's snapshot is kept.
    json doc = {{"name", "Alice"}, {"snapshot", snapshot}, {"total", 6}, {"sites", json::array()}};
    for (int i = 0; i < 2; ++i)
      doc["sites"].push_back(site("https://a.example/" + std::to_string(2 * n + i), "P" + std::to_string(2 * n + i)));
    if (next) doc["next"] = *next;
    return doc.dump();
  };
  // The fetcher runs on a sync thread, and this guards the log of cursors and the flag for the one
  // failure.
  std::mutex mutex;
  std::vector<std::optional<std::int64_t>> asked;
  bool fail_second = true;
  library::set_list_page_fetcher([&](std::string_view hash, std::size_t limit, std::optional<std::int64_t> before) {
    EXPECT_EQ(hash, HASH_A);
    EXPECT_EQ(limit, library::SYNC_PAGE_SITES);
    std::lock_guard lock(mutex);
    asked.push_back(before);
    if (!before) return page(0, "20", "2026-03-01T10:00:00");
    // The cursor is sent as the text "20" and comes back as the number 20. The first request for
    // this page fails and the second succeeds, so over both syncs the cursors asked for are none,
    // 20, 20 and 10; the first page is not fetched again.
    if (*before == 20) {
      if (fail_second) {
        fail_second = false;
        throw mesh::ConnectionError("Could not reach " + HASH_A + " after 2 attempts: Transfer stalled",
                                    mesh::Failure::stalled);
      }
      return page(1, "10", "2026-03-01T10:05:00");
    }
    return page(2, std::nullopt, "2026-03-01T10:06:00");
  });
  const long long id = add_subscription(HASH_A, "Alice");
  sync(id);
  EXPECT_THAT(status(id), HasSubstr("error:Could not sync — ")) << status(id);
  EXPECT_EQ(remote_urls(id), (std::vector<std::string>{"https://a.example/0", "https://a.example/1"}));
  // The two pages of the first part are kept, but the watermark stays empty until the list is
  // complete. Set too early, it would make the next sync ask for changes only, and the four
  // records not yet received would be missed.
  EXPECT_EQ(column("SELECT ifnull(watermark, '') FROM subscriptions WHERE id = " + std::to_string(id)), "");

  sync(id);
  library::set_list_page_fetcher({});
  EXPECT_EQ(status(id), "done:6");
  EXPECT_EQ(asked, (std::vector<std::optional<std::int64_t>>{std::nullopt, 20, 20, 10}));
  EXPECT_EQ(remote_urls(id).size(), 6u);
  // The first page's time, although the later pages carry 10:05 and 10:06. A record of the first
  // page that changed while the rest was fetched would be older than those times, and a later
  // watermark would let the next sync miss it.
  EXPECT_EQ(column("SELECT watermark FROM subscriptions WHERE id = " + std::to_string(id)), "2026-03-01T10:00:00");
  // The place to resume at is removed once the last page is in, or a later sync would begin in the
  // middle of the list.
  EXPECT_EQ(store::get_setting("sync_resume_" + std::to_string(id), "<none>"), "<none>");
}

TEST(ProgressText, KilobytesRounded) {
  EXPECT_EQ(library::progress_text(12 * 1024, 40 * 1024), "receiving 12 of 40 KB");
  // 1536 bytes are 1.5 KB and 4000 bytes about 3.9 KB, which are shown as 2 and 4.
  EXPECT_EQ(library::progress_text(1536, 4000), "receiving 2 of 4 KB");
  // 300 bytes are less than half a kilobyte, yet the total is shown as 1, so a small list does not
  // read "0 of 0 KB".
  EXPECT_EQ(library::progress_text(0, 300), "receiving 0 of 1 KB");
}

TEST_F(Subscriptions, BrowseAnswersAtOnceWhileTheLiveListIsFetched) {
  const long long id = add_subscription(HASH_A, "Alice");
  mesh.serve(HASH_A, full_list("Alice", {site("https://a.example/new", "New")}));
  mesh.hold(HASH_A);
  for (int reload = 0; reload < 2; ++reload) {
    const Response r = handle_subscription_browse(id);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.get("Refresh"), nullptr);
    EXPECT_THAT(r.body, HasSubstr("<h1>browsing: Alice</h1><p>Fetching the list from that instance (")) << r.body;
  }
  mesh.release_all();
  _wait_for_syncs();
  // The second load must find the same list without the Refresh header, so reading the result may
  // not use it up. The list is kept apart from the stored pages, which stay empty.
  for (int reload = 0; reload < 2; ++reload) {  // the list arrived; it is kept for a while
    const Response r = handle_subscription_browse(id);
    EXPECT_EQ(r.headers.get("Refresh"), nullptr);
    EXPECT_THAT(r.body, HasSubstr("<p>1 site(s) available, 1 new</p>"));
  }
  EXPECT_EQ(mesh.calls().size(), 1u);  // reloads never fetch twice
  EXPECT_EQ(column("SELECT count(*) FROM remote_pages"), "0");
}

// "sync all" with more auto-sync subscriptions than sync threads: the others wait their turn,
// shown as syncing meanwhile, and every one ends.
TEST_F(Subscriptions, SyncAllRunsAFewAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int in_fetch = 0, max_in_fetch = 0;
  bool open = false;
  set_site_list_fetcher([&](std::string_view, std::string_view) {
    std::unique_lock lock(mutex);
    // Counts the fetches inside at this moment and remembers the highest count. Each then waits
    // for the gate, so the syncs that were started pile up here and the count shows how many
    // threads there are.
    max_in_fetch = std::max(max_in_fetch, ++in_fetch);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --in_fetch;
    return full_list("x", json::array()).dump();
  });
  std::vector<long long> ids;
  // Five has to be more than MAX_SYNC_THREADS for the test to say anything about waiting. With a
  // limit above five, the wait below for that many fetches would never end.
  for (int s = 0; s < 5; ++s) {
    ids.push_back(add_subscription(fmt::format("{:032x}", s + 1)));
    handle_subscription_autosync(ids.back());
  }
  EXPECT_EQ(handle_subscription_syncall().status, 302);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return in_fetch == library::MAX_SYNC_THREADS; });
  }
  // Those waiting for a thread count as running too. That is what shows them as syncing on the
  // page, and what keeps the second "sync all" from queueing them again.
  for (const auto id : ids) EXPECT_TRUE(_sync_running(id)) << id;
  EXPECT_EQ(handle_subscription_syncall().status, 302);  // none started twice
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  _wait_for_syncs();
  // Checked after all five have ended, so it also covers those that started when the gate was
  // opened.
  EXPECT_EQ(max_in_fetch, library::MAX_SYNC_THREADS);
  for (const auto id : ids) EXPECT_EQ(status(id), "done:0") << id;
}

// A sync stopped at a safe point rolls back whole; stop_syncs joins and the next sync runs.
TEST_F(Subscriptions, AStoppedSyncRollsBackWhole) {
  const long long id = add_subscription(HASH_A, "Alice");
  add_remote(id, "https://a.example/kept", "kept");
  std::stop_source stop;
  set_site_list_fetcher([&](std::string_view, std::string_view) {
    stop.request_stop();  // the stop arrives while the list is on its way
    return full_list("Bob", {site("https://a.example/new", "new")}).dump();
  });
  // Called directly on the test's thread with a stop token of its own, so the stop falls at a
  // known point: after the list was asked for and before anything is committed.
  library::_sync_subscription(id, stop.get_token());
  EXPECT_EQ(remote_urls(id), (std::vector<std::string>{"https://a.example/kept"}));
  EXPECT_EQ(column("SELECT name || '|' || last_sync FROM subscriptions"), "Alice|");
  // The status stays as it was written at the start, because a stopped sync reports no end. The
  // page must therefore go by whether a sync is running and not by this text, or the card would
  // say "syncing..." for good.
  EXPECT_EQ(status(id), "syncing");
  EXPECT_THAT(handle_subscriptions().body, Not(HasSubstr("syncing...")));  // no sync runs

  library::stop_syncs();
  // The fetcher above would stop again and uses locals of this test, so the usual one is put back
  // before the next sync. That sync must run normally after stop_syncs.
  set_site_list_fetcher([this](std::string_view hash, std::string_view since) { return mesh.fetch(hash, since).dump(); });
  mesh.serve(HASH_A, full_list("Alice", {site("https://a.example/new", "new")}));
  sync(id);
  EXPECT_EQ(status(id), "done:1");
  EXPECT_EQ(remote_urls(id), (std::vector<std::string>{"https://a.example/new"}));
}

// The process may end while a sync writes: nothing of the sync may make that exit fail.
TEST_F(Subscriptions, ExitDuringASyncIsClean) {
  // In this style the child process starts the test program anew and runs this test from the
  // beginning, instead of forking in the middle. A fork copies only the calling thread, which
  // suits a test with sync threads badly.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const long long id = add_subscription(HASH_A);
  json sites = json::array();
  // Many records give the sync a good deal of writing to do, so that the exit after 300 ms has a
  // chance to fall into it. The test expects exit code 0 wherever the sync has got to.
  for (int i = 0; i < 5'000; ++i) sites.push_back(site("https://a.example/" + std::to_string(i), "t"));
  mesh.serve(HASH_A, full_list("Alice", sites));
  EXPECT_EXIT(
      {
        handle_subscription_sync(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The identity store keeps the destinations this instance subscribes to.
TEST_F(Subscriptions, SubscriptionsArePinnedInTheStack) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "rns");
  // A stack of its own with no interfaces, no transport and no shared instance, so it has an
  // identity store but nothing to talk to.
  std::ofstream(dir / "rns" / "config") << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n[interfaces]\n";
  auto stack = std::make_shared<rns::Reticulum>(dir / "rns");
  rns::IdentityStore& store = stack->transport().identities();
  const rns::Bytes a = rns::from_hex(HASH_A), b = rns::from_hex(HASH_B), c = rns::from_hex(HASH_C);

  add_subscription(HASH_C);  // stored before start-up
  mesh::attach_stack(stack);
  // Pins the destinations of rows that were there before the stack was attached. Those subscribed
  // to later are pinned as they are added, without another call.
  pin_subscriptions();
  EXPECT_TRUE(store.pinned(c));

  std::string upper = HASH_A;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // With the row for HASH_C as 1, these become rows 2, 3 and 4. Rows 2 and 3 differ as text but
  // name the same 16 bytes, so they share one pin.
  for (const auto& h : {HASH_A, upper, HASH_B}) {
    mesh.serve(h, full_list("x", json::array()));
    subscribe({{"dest_hash", h}});
  }
  EXPECT_TRUE(store.pinned(a));
  EXPECT_TRUE(store.pinned(b));

  handle_subscription_delete(2);  // HASH_A: the upper-case row still names it
  EXPECT_TRUE(store.pinned(a));
  // The last row that names this destination is gone, and with it the pin. A pin dropped already
  // at the first deletion would have left row 3 without one.
  handle_subscription_delete(3);
  EXPECT_FALSE(store.pinned(a));
  handle_subscription_delete(4);
  EXPECT_FALSE(store.pinned(b));
  EXPECT_TRUE(store.pinned(c));

  // Detached before it is stopped, so that no handler can reach a stack that is shutting down.
  mesh::attach_stack(nullptr);
  stack->stop();
}

// ---- Picking: pages fetched from a fixture site ----------------------------------------------

class FixtureResolver : public fetch::Resolver {
 public:
  std::vector<fetch::ResolvedAddress> resolve(const std::string& host, int port) override {
    // Sends the one fixture host to the local address for any port. Other names go on to the
    // system resolver.
    if (host == "site.test") return {{AF_INET, testing::FIXTURE_IPV4}};
    return fetch::system_resolver()->resolve(host, port);
  }
};

class Picking : public Subscriptions {
 protected:
  void SetUp() override {
    // Skips before anything is set up. TearDown still runs after a skip, and it recognises this
    // case by the empty site_; without that check it would install a null resolver and tear down a
    // fixture that was never set up.
    if (!testing::test_network_error().empty()) GTEST_SKIP() << testing::test_network_error();
    Subscriptions::SetUp();
    ::setenv("CURL_CA_BUNDLE", ca_.ca_file().c_str(), 1);
    // Listens on 443 because the picked URLs name no port. Its certificate is for site.test and
    // comes from the test's own authority, whose file the line above makes known to the fetches.
    site_ = std::make_unique<testing::FixtureSite>(ca_, testing::FIXTURE_IPV4, 443, std::vector<std::string>{"site.test"});
    // Four pages exist. Any other path, such as /missing, makes a pick fail, which the tests use
    // for their error count.
    for (const char* path : {"/a", "/b", "/c", "/d"})
      site_->route(path, {200, {{"Content-Type", "text/html"}}, std::string("<title>page ") + path + "</title><p>text</p>"});
    previous_ = fetch::set_resolver(std::make_shared<FixtureResolver>());
  }
  void TearDown() override {
    if (!site_) return;
    fetch::set_resolver(previous_);
    site_.reset();
    Subscriptions::TearDown();
  }

  // "url|note|tags" of each saved page, by URL.
  static std::vector<std::string> local_pages() {
    // The tags are sorted in the inner query and then joined, which makes the text predictable. A
    // page without tags gives an empty last field instead of NULL.
    std::vector<std::string> rows;
    auto conn = store::get_db();
    for (const auto& [url, note, tags] : conn->query<std::string, std::string, std::string>(
             "SELECT p.url, p.note, coalesce((SELECT group_concat(t.name) FROM (SELECT t.name FROM page_tags pt "
             "JOIN tags t ON t.id = pt.tag_id WHERE pt.page_id = p.id ORDER BY t.name) t), '') FROM pages p ORDER BY p.url"))
      rows.push_back(url + "|" + note + "|" + tags);
    return rows;
  }

  testing::TestCa ca_;
  std::unique_ptr<testing::FixtureSite> site_;
  std::shared_ptr<fetch::Resolver> previous_;
};

TEST_F(Picking, ImportsChosenPagesWithTheirTagsButNotTheirNotes) {
  const long long id = add_subscription(HASH_A);
  add_remote(id, "https://site.test/a", "A", "x,y", "remote note");
  add_remote(id, "https://SITE.test/b", "B", "z");  // saved under another URL: no tags
  EXPECT_THAT(pick({{"sub_id", std::to_string(id)}}).body, HasSubstr("<p>No sites selected.</p>"));
  {
    auto conn = store::get_db();  // saved before, with the user's own note
    conn->run("INSERT INTO pages (url, title, body, note) VALUES ('https://site.test/c', 'c', '', 'mine')");
    conn->commit();
  }

  // The same field name is repeated, as a browser sends several ticked boxes. Of the four URLs two
  // are fetched, one fails and one is already saved; the saved one counts neither as imported nor
  // as an error.
  FormFields form{{"sub_id", std::to_string(id)}, {"urls", "https://site.test/a"}, {"urls", "https://SITE.test/b"},
                  {"urls", "https://site.test/missing"}, {"urls", "https://site.test/c"}};
  const Response r = pick(form);
  // The saved page is not picked at all: it keeps what the user gave it.
  EXPECT_EQ(r.body, handle_subscriptions("Imported 2 page(s). 1 error(s).").body);
  // The first page has the friend's tags, but its note is empty although the friend had one. The
  // second was picked as SITE.test and is saved as site.test.
  EXPECT_EQ(local_pages(), (std::vector<std::string>{"https://site.test/a||x,y", "https://site.test/b||",
                                                     "https://site.test/c|mine|"}));
}

// A page saved here and tagged private stays private and out of the shared list, whether it is
// picked by hand, by "import all new", or saved here while the pick waits in the queue.
TEST_F(Picking, APickNeverTouchesAPageSavedHere) {
  const long long id = add_subscription(HASH_A);
  add_remote(id, "https://site.test/a", "A", "public,shared", "their note");
  add_remote(id, "https://site.test/b", "B", "public");
  add_local("https://site.test/a", "mine");
  {
    auto conn = store::get_db();
    conn->run("UPDATE pages SET note = 'my note' WHERE url = 'https://site.test/a'");
    conn->commit();
  }
  // Page 1 is the one saved just above, the first row of this test's pages. Were the friend's
  // "public" tag added on import, this page would no longer be private alone.
  store::_set_page_tags(1, "private");
  EXPECT_TRUE(contains(pick({{"sub_id", std::to_string(id)}, {"urls", "https://site.test/a"}}).body,
                       "<p>No sites selected.</p>"));
  EXPECT_TRUE(contains(pick({{"sub_id", std::to_string(id)}, {"import_all", "1"}}).body,
                       "<p>Imported 1 page(s). 0 error(s).</p>"));
  EXPECT_EQ(local_pages(), (std::vector<std::string>{"https://site.test/a|my note|private", "https://site.test/b||public"}));

  // Saved between the pick and its fetch: the import leaves it alone as well.
  const auto job = library::create_pick_job("picked", {{"https://site.test/c", "public"}});
  add_local("https://site.test/c", "mine too");
  library::wake_import_worker();
  library::_wait_for_imports();
  (void)job;
  EXPECT_EQ(column("SELECT title FROM pages WHERE url = 'https://site.test/c'"), "mine too");
  EXPECT_EQ(column("SELECT count(*) FROM page_tags pt JOIN pages p ON p.id = pt.page_id WHERE p.url = 'https://site.test/c'"), "0");
}

// A pick is an import job: its page shows the importer's progress until no entry is pending.
TEST_F(Subscriptions, PickPageShowsTheImportsProgress) {
  const long long id = add_subscription(HASH_A, "Alice");
  // The worker is not woken, so both entries stay pending and the page shows 0 of 2 for as long as
  // the test needs. The states are then set by hand, one fetched and one failed, with no network
  // in use.
  const auto job = library::create_pick_job("picked from Alice", {{"https://a.example/1", ""}, {"https://a.example/2", ""}});
  const Response r = handle_subscription_importing(job);
  EXPECT_NE(r.headers.get("Refresh"), nullptr);
  EXPECT_THAT(r.body, HasSubstr("<p>Importing picked from Alice: 0 / 2 fetched, 0 failed...</p>")) << r.body;
  {
    auto conn = store::get_db();
    conn->run("UPDATE import_entries SET state = 'failed' WHERE url = 'https://a.example/2'");
    conn->run("UPDATE import_entries SET state = 'fetched' WHERE url = 'https://a.example/1'");
    conn->commit();
  }
  EXPECT_EQ(handle_subscription_importing(job).body, handle_subscriptions("Imported 1 page(s). 1 error(s).").body);
  // A text that is no URL is still accepted as an entry and fails in the import. The user thus
  // gets the usual count of errors from the job's page, and the job takes the next id.
  const Response started = handle_subscription_pick({{"sub_id", std::to_string(id)}, {"urls", "not a url"}});
  EXPECT_EQ(*started.headers.get("Location"), "/subscriptions/importing/" + std::to_string(job + 1));
  library::_wait_for_imports();
  EXPECT_THAT(handle_subscription_importing(job + 1).body, HasSubstr("<p>Imported 0 page(s). 1 error(s).</p>"));
}

TEST_F(Picking, ImportAllNewTakesTheStoredPagesNotYetSaved) {
  const long long id = add_subscription(HASH_A);
  add_remote(id, "https://site.test/a", "A", "x");
  add_remote(id, "https://site.test/d", "D");
  add_local("https://site.test/a", "mine");
  const Response r = pick({{"sub_id", std::to_string(id)}, {"import_all", "1"}});
  EXPECT_THAT(r.body, HasSubstr("<p>Imported 1 page(s). 0 error(s).</p>")) << r.body;
  // The site's own log shows that the saved page was not even asked for, which the count of
  // imported pages alone would not tell.
  EXPECT_EQ(site_->requests().size(), 1u);
  EXPECT_EQ(site_->requests()[0].target, "/d");

  // Nothing new left; and an import-all of a subscription never synced finds nothing.
  EXPECT_THAT(pick({{"sub_id", std::to_string(id)}, {"import_all", "1"}}).body, HasSubstr("<p>No sites selected.</p>"));
  // No such subscription exists, so it has no stored pages. The answer is the same as for one with
  // nothing new left, not an error.
  EXPECT_THAT(pick({{"sub_id", "99"}, {"import_all", "1"}}).body, HasSubstr("<p>No sites selected.</p>"));
}

}  // namespace
}  // namespace bracken::web
