// Subscriptions between two real programs joined by Reticulum over loopback TCP: A runs a TCP
// server interface on 127.0.0.1, B a TCP client to it, each with its own HOME and a hand-written
// configuration. B is driven through its web pages like a person would; both databases are read
// directly to check what was stored. Pages are fetched from a fixture site inside this test
// process's network namespace (see main.cpp). A second group puts a hostile node in A's place:
// rns-node answering "/bracken" with crafted documents.
//
// The programs take short time-out tiers from BRACKEN_TEST_MESH_TIERS, so a peer that stopped
// costs seconds, not the minutes of the real tiers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.hpp"
#include "support/browser.hpp"
#include "support/fixture_site.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;


const std::string SITE = std::string("https://") + FIXTURE_IPV4;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  const fs::path part = file.string() + ".part";
  std::ofstream(part, std::ios::binary | std::ios::trunc) << text;
  fs::rename(part, file);  // a reader sees the old file or the new one, never half of one
}

// One running program, its browser stand-in and its database.
struct Instance {
  std::unique_ptr<Program> program;
  std::unique_ptr<Browser> browser;

  fs::path db_path() const { return program->home() / ".bracken" / "index.db"; }
  Strings strings(const std::string& sql, const std::string& arg = "") const {
    store::Connection c(db_path());
    return arg.empty() ? c.query<std::string>(sql) : c.query<std::string>(sql, arg);
  }
  std::string one(const std::string& sql, const std::string& arg = "") const {
    const Strings rows = strings(sql, arg);
    return rows.empty() ? "<none>" : rows.front();
  }
  void exec(const std::string& sql) const {
    store::Connection c(db_path());
    c.exec(sql);
    c.commit();
  }
  std::string setting(const std::string& key) const {
    return one("SELECT value FROM settings WHERE key = ?", key);
  }

  HttpReply get(const std::string& target) const { return browser->get(target); }
  HttpReply post(const std::string& target, const Form& form = {}) const { return browser->post(target, form); }
  // A job's page followed to its end (subscribing, a live list, picked pages).
  HttpReply follow(HttpReply reply) const { return browser->follow(std::move(reply)); }
  HttpReply get_settled(const std::string& target) const { return browser->get_settled(target); }
};

// Starts bracken with HOME `home` (whose rns/config the caller wrote).
Instance start(const fs::path& home) {
  Instance i;
  i.program = Program::start_server({}, home);
  i.browser = std::make_unique<Browser>(i.program->port());
  return i;
}

// The hash as the program printed it: "<32 hex digits>", the form people paste.
std::string pretty_hash(Program& p) {
  const auto line = p.wait_for_line_starting("Destination hash: <");
  if (!line) return "";
  return line->substr(std::string("Destination hash: ").size(), 34);
}
std::string bare(const std::string& pretty) { return pretty.substr(1, 32); }

// Waits for the sync of subscription `id` to end; its final status.
std::string await_sync(const Instance& b, const std::string& id, std::chrono::seconds limit = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = b.setting("sync_status_" + id);
    if (status.starts_with("done:") || status.starts_with("error:")) return status;
    std::this_thread::sleep_for(50ms);
  }
  return "still " + status;
}

// "sync now": a redirect to the subscriptions page, then the status the sync ends with.
std::string sync_now(const Instance& b, const std::string& id) {
  const HttpReply r = b.post("/subscriptions/sync/" + id);
  EXPECT_EQ(r.status, 302) << r.raw.substr(0, 500);
  EXPECT_EQ(r.header("Location"), "/subscriptions");
  return await_sync(b, id);
}

CannedResponse html(const std::string& title, const std::string& text) {
  return {200, {{"Content-Type", "text/html; charset=utf-8"}},
          "<title>" + title + "</title><meta name=\"description\" content=\"" + text + "\"><p>" + text + "</p>"};
}

// ---- Two real instances --------------------------------------------------------------------

class MeshPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_network_error().empty()) return;
    ca_ = new TestCa;
    ::setenv("CURL_CA_BUNDLE", ca_->ca_file().c_str(), 1);  // inherited by both programs
    site_ = new FixtureSite(*ca_, FIXTURE_IPV4, 443, {});
  }
  static void TearDownTestSuite() {
    delete site_;
    delete ca_;
    site_ = nullptr;
    ca_ = nullptr;
  }

  void SetUp() override {
    if (!test_network_error().empty()) GTEST_SKIP() << test_network_error();
    site_->route("/alder", html("Alder", "Alder trees grow beside streams and fix nitrogen."));
    site_->route("/birch", html("Birch", "Birch bark is white and peels in thin sheets."));
    site_->route("/cedar", html("Cedar", "Cedar wood smells sweet and resists rot."));
    site_->route("/damson", html("Damson", "Damson plums make a dark jam."));
    // Short tiers: a peer that is gone costs 2 × (3 + 3) seconds of waits.
    ::setenv("BRACKEN_TEST_MESH_TIERS", "3,3,20,0.05;3,3,20,0.1", 1);
    const int rns_port = free_port();
    write(home_a_.path() / "rns" / "config", loopback_server_rns_config(rns_port));
    write(home_b_.path() / "rns" / "config", loopback_client_rns_config(rns_port));
    if (a_clock_offset_.empty()) {
      // Both start at once: each start-up waits two seconds for its interfaces.
      auto a = std::async(std::launch::async, [&] { return start(home_a_.path()); });
      auto b = std::async(std::launch::async, [&] { return start(home_b_.path()); });
      a_ = a.get();
      b_ = b.get();
    } else {
      // A's clock moved (test builds read the offset); B, started after, keeps the real one.
      ::setenv("BRACKEN_TEST_CLOCK_OFFSET", a_clock_offset_.c_str(), 1);
      a_ = start(home_a_.path());
      ::unsetenv("BRACKEN_TEST_CLOCK_OFFSET");
      b_ = start(home_b_.path());
    }
    hash_ = pretty_hash(*a_.program);
    ASSERT_EQ(hash_.size(), 34u);
  }

  // A saves the four fixture pages (damson private) and shares under the name "fern".
  void a_saves_and_shares() {
    const Form pages[] = {
        {{"url", SITE + "/alder"}, {"note", "the one by the river"}, {"tags", "trees, wet"}},
        {{"url", SITE + "/birch"}},
        {{"url", SITE + "/cedar"}, {"tags", "trees"}},
        {{"url", SITE + "/damson"}, {"tags", "private"}},
    };
    for (const Form& form : pages) {
      const HttpReply r = a_.post("/add", form);
      ASSERT_EQ(r.status, 200) << r.raw.substr(0, 500);
    }
    ASSERT_EQ(a_.one("SELECT count(*) FROM pages"), "4");
    a_share(true);
  }

  // A's settings form, as its owner would send it: the name, the sharing box, internet on.
  void a_share(bool on, const std::string& mode = "exclude_private") {
    Form form{{"site_name", "fern"}, {"sharing_mode", mode}, {"tcp_enabled", "1"}};
    if (on) form.push_back({"sharing_enabled", "1"});
    const HttpReply r = a_.post("/style", form);
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 500);
    ASSERT_EQ(a_.setting("sharing_enabled"), on ? "1" : "0");
  }

  // B subscribes through the form with the pretty hash; the subscription's id.
  std::string subscribe() {
    const HttpReply r = b_.follow(b_.post("/subscriptions/add", {{"dest_hash", hash_}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("Subscribed to fern.")) << r.body;
    return b_.one("SELECT id FROM subscriptions WHERE dest_hash = ?", bare(hash_));
  }

  Strings b_remote(const std::string& column = "url") const {
    return b_.strings("SELECT " + column + " FROM remote_pages ORDER BY url");
  }

  // A's page `path` through its edit form, as its owner edits it (the form sends every field).
  void a_edit(const std::string& path, const std::string& title, const std::string& note, const std::string& tags) {
    const std::string page = a_.one("SELECT id FROM pages WHERE url = ?", SITE + path);
    const HttpReply r = a_.post("/edit/" + page, {{"title", title}, {"note", note}, {"tags", tags}});
    ASSERT_EQ(r.status, 302) << r.raw.substr(0, 500);
  }

  // A's whole shared list as /api/sites gives it without `since`, and B's stored copy of it,
  // each as "url|title|note|tags" sorted by URL.
  Strings a_list() const {
    const HttpReply r = a_.get("/api/sites");
    EXPECT_EQ(r.status, 200);
    Strings rows;
    const Json doc = Json::parse(r.body);
    for (const auto& site : doc["sites"]) {
      std::string tags;
      for (const auto& tag : site["tags"]) tags += (tags.empty() ? "" : ",") + tag.get<std::string>();
      rows.push_back(site["url"].get<std::string>() + "|" + site["title"].get<std::string>() + "|" +
                     site["note"].get<std::string>() + "|" + tags);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  Strings b_list() const { return b_remote("url || '|' || title || '|' || note || '|' || tags"); }

  // A's clock against the real one, in seconds ("" for none); set before SetUp.
  std::string a_clock_offset_;
  static TestCa* ca_;
  static FixtureSite* site_;
  TempDir home_a_, home_b_;
  Instance a_, b_;
  std::string hash_;
};

TestCa* MeshPair::ca_ = nullptr;
FixtureSite* MeshPair::site_ = nullptr;

TEST_F(MeshPair, SubscribeBrowseSyncSearchPickAndRemove) {
  a_saves_and_shares();
  // B already has cedar of its own.
  ASSERT_EQ(b_.post("/add", {{"url", SITE + "/cedar"}}).status, 200);

  const std::string id = subscribe();
  ASSERT_NE(id, "<none>");
  EXPECT_EQ(b_.one("SELECT name FROM subscriptions WHERE id = ?", id), "fern");
  EXPECT_EQ(b_.one("SELECT count(*) FROM remote_pages"), "0");  // subscribing stores no pages

  // Before the first sync the browse page shows A's live list: three shared, cedar known here.
  HttpReply r = b_.get_settled("/subscriptions/browse/" + id);
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 500);
  EXPECT_THAT(r.body, HasSubstr("<h1>browsing: fern</h1>")) << r.body;
  EXPECT_THAT(r.body, HasSubstr("3 site(s) available, 2 new"));
  for (const char* path : {"/alder", "/birch"})
    EXPECT_THAT(r.body, HasSubstr(R"(name="urls" value=")" + SITE + path + "\"")) << path;
  EXPECT_THAT(r.body, HasSubstr("[trees] [wet]"));
  EXPECT_THAT(r.body, Not(HasSubstr(R"(value=")" + SITE + "/cedar\"")));
  EXPECT_THAT(r.body, HasSubstr(" — already indexed"));
  EXPECT_THAT(r.body, Not(HasSubstr("/damson")));  // private on A
  EXPECT_EQ(b_.one("SELECT count(*) FROM remote_pages"), "0");  // the live list is only shown

  // The card, then the sync.
  r = b_.get("/subscriptions");
  EXPECT_THAT(r.body, HasSubstr("<b>fern</b>")) << r.body;
  EXPECT_THAT(r.body, HasSubstr(bare(hash_)));
  EXPECT_THAT(r.body, HasSubstr("last sync: never"));
  EXPECT_EQ(sync_now(b_, id), "done:3");
  EXPECT_EQ(b_remote(), (Strings{SITE + "/alder", SITE + "/birch", SITE + "/cedar"}));
  EXPECT_EQ(b_.one("SELECT note || '|' || tags FROM remote_pages WHERE url = ?", SITE + "/alder"),
            "the one by the river|trees,wet");
  EXPECT_NE(b_.one("SELECT last_sync FROM subscriptions WHERE id = ?", id), "");
  r = b_.get("/subscriptions");
  EXPECT_THAT(r.body, Not(HasSubstr("last sync: never")));
  EXPECT_THAT(r.body, Not(HasSubstr("done:")));

  // B's search finds A's pages, grouped under A's name.
  r = b_.get("/?q=birch");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"(<summary>from fern (1)</summary>)")) << r.body;
  EXPECT_THAT(r.body, HasSubstr(SITE + "/birch"));

  // Picking two: B fetches them itself; the remote tags come along, the remote note does not.
  const auto fetches = [&] {
    int n = 0;
    for (const auto& seen : site_->requests()) n += seen.target == "/alder" || seen.target == "/birch";
    return n;
  };
  const int fetched_before = fetches();
  r = b_.follow(b_.post("/subscriptions/pick", {{"sub_id", id}, {"urls", SITE + "/alder"}, {"urls", SITE + "/birch"}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Imported 2 page(s). 0 error(s).")) << r.body;
  EXPECT_EQ(b_.strings("SELECT url FROM pages ORDER BY url"),
            (Strings{SITE + "/alder", SITE + "/birch", SITE + "/cedar"}));
  EXPECT_EQ(b_.one("SELECT title || '|' || note FROM pages WHERE url = ?", SITE + "/alder"), "Alder|");
  EXPECT_EQ(b_.strings("SELECT t.name FROM tags t JOIN page_tags pt ON t.id = pt.tag_id JOIN pages p ON p.id = "
                       "pt.page_id WHERE p.url = ? ORDER BY t.name",
                       SITE + "/alder"),
            (Strings{"trees", "wet"}));
  EXPECT_EQ(fetches() - fetched_before, 2);

  // Now stored, browsing shows the stored list: nothing new is left.
  r = b_.get_settled("/subscriptions/browse/" + id);
  EXPECT_THAT(r.body, HasSubstr("3 site(s) available, 0 new")) << r.body;
  EXPECT_THAT(b_.post("/subscriptions/pick", {{"sub_id", id}, {"import_all", "1"}}).body, HasSubstr("No sites selected."));

  // Removing it takes its remote pages along; the search no longer shows them.
  r = b_.post("/subscriptions/delete/" + id);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/subscriptions");
  EXPECT_EQ(b_.one("SELECT count(*) FROM subscriptions"), "0");
  EXPECT_EQ(b_.one("SELECT count(*) FROM remote_pages"), "0");
  EXPECT_THAT(b_.get("/?q=birch").body, Not(HasSubstr("from fern")));
  EXPECT_THAT(b_.get("/subscriptions").body, Not(HasSubstr("<b>fern</b>")));
  EXPECT_EQ(b_.get("/subscriptions/browse/" + id).status, 404);
}

TEST_F(MeshPair, SharingOffThenPeerGone) {
  a_saves_and_shares();
  a_share(false);

  // Subscribing to an instance that does not share stores nothing.
  HttpReply r = b_.follow(b_.post("/subscriptions/add", {{"dest_hash", hash_}}));
  EXPECT_THAT(r.body, HasSubstr("That instance has sharing disabled.")) << r.body;
  EXPECT_EQ(b_.one("SELECT count(*) FROM subscriptions"), "0");

  a_share(true);
  const std::string id = subscribe();
  ASSERT_EQ(sync_now(b_, id), "done:3");

  // Sharing switched off after the subscription: refused, pages kept. (That the refusal is
  // asked only once is the client's own test; from outside both attempts look alike.)
  a_share(false);
  EXPECT_EQ(sync_now(b_, id), "error:That instance has sharing disabled.");
  EXPECT_EQ(b_remote().size(), 3u);
  r = b_.get("/subscriptions");
  EXPECT_THAT(r.body, HasSubstr(">That instance has sharing disabled.<")) << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr("error:")));

  // A stops: both attempts fail, the status says so, the stored pages stay.
  a_share(true);
  a_.program.reset();
  const std::string status = sync_now(b_, id);
  EXPECT_TRUE(status.starts_with("error:Could not sync \u2014 Could not reach " + bare(hash_) + " after 2 attempts: "))
      << status;
  EXPECT_EQ(b_remote().size(), 3u);
  r = b_.get("/subscriptions");
  EXPECT_THAT(r.body, HasSubstr("Could not sync \u2014 Could not reach " + bare(hash_))) << r.body;
  EXPECT_THAT(r.body, HasSubstr("sync now"));  // the sync has ended
  EXPECT_THAT(b_.get("/?q=cedar").body, HasSubstr("from fern (1)"));
}

TEST_F(MeshPair, LaterSyncBringsOnlyTheChanges) {
  a_saves_and_shares();
  // A change in the very second of an answer's snapshot is offered again by the next answer:
  // here the counts below are those of the changes alone.
  std::this_thread::sleep_for(1100ms);
  const std::string id = subscribe();

  // "sync all" starts only subscriptions with auto-sync on.
  HttpReply r = b_.post("/subscriptions/syncall");
  EXPECT_THAT(r.body, HasSubstr("No subscriptions have auto-sync enabled.")) << r.body;
  EXPECT_EQ(b_.post("/subscriptions/autosync/" + id).status, 302);
  EXPECT_THAT(b_.get("/subscriptions").body, HasSubstr("auto-sync: on"));
  r = b_.post("/subscriptions/syncall");
  EXPECT_EQ(r.status, 302);
  ASSERT_EQ(await_sync(b_, id), "done:3");
  const std::string first_sync = b_.one("SELECT last_sync FROM subscriptions WHERE id = ?", id);

  // Changes on A after B's sync: alder saved again with new content, cedar deleted. The
  // partial answer brings the one and names the other as removed.
  site_->route("/alder", html("Alder, revised", "Alder cones stay on the branches all winter."));
  ASSERT_EQ(a_.post("/add", {{"url", SITE + "/alder"}, {"tags", "trees"}}).status, 200);
  a_.exec("DELETE FROM pages WHERE url = '" + SITE + "/cedar'");
  std::this_thread::sleep_for(1100ms);  // so that the sync after next brings nothing

  r = b_.post("/subscriptions/syncall");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(await_sync(b_, id), "done:1");
  EXPECT_EQ(b_remote(), (Strings{SITE + "/alder", SITE + "/birch"}));
  EXPECT_EQ(b_remote("title"), (Strings{"Alder, revised", "Birch"}));
  EXPECT_EQ(b_.one("SELECT tags FROM remote_pages WHERE url = ?", SITE + "/alder"), "trees");
  EXPECT_GE(b_.one("SELECT last_sync FROM subscriptions WHERE id = ?", id), first_sync);

  // Nothing changed since: a sync that brings nothing still ends well.
  EXPECT_EQ(sync_now(b_, id), "done:0");
}

// A's clock three hours behind B's, or three hours ahead: B's syncs follow A's list exactly,
// through deletions, a page tagged private, edits of title, note and tags, a change made while
// B's sync waits for its database, and a change of sharing mode; a pick never touches a page B
// has of its own.
class MeshPairSkewed : public MeshPair, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    a_clock_offset_ = std::to_string(GetParam());
    MeshPair::SetUp();
  }
};

TEST_P(MeshPairSkewed, SubscriberHoldsExactlyTheFriendsList) {
  a_saves_and_shares();
  site_->route("/elm", html("Elm", "Elm leaves are lopsided at the base."));
  ASSERT_EQ(a_.post("/add", {{"url", SITE + "/elm"}, {"tags", "public"}}).status, 200);
  // B has cedar of its own, kept private.
  ASSERT_EQ(b_.post("/add", {{"url", SITE + "/cedar"}, {"tags", "private"}}).status, 200);
  // A change in the very second of an answer's snapshot is offered again by the next answer;
  // the pauses of a second keep the counts below those of the changes alone.
  std::this_thread::sleep_for(1100ms);

  const std::string id = subscribe();
  ASSERT_EQ(sync_now(b_, id), "done:4");
  EXPECT_EQ(b_list(), a_list());
  // The next `since` is A's snapshot on A's clock: off B's by A's offset.
  const std::string mark = b_.one("SELECT watermark FROM subscriptions WHERE id = ?", id);
  const int skew = std::stoi(b_.one("SELECT CAST(strftime('%s', ?) AS INTEGER) - CAST(strftime('%s', 'now') AS INTEGER)", mark));
  EXPECT_NEAR(skew, GetParam(), 120) << mark;

  // Picking cedar and birch: cedar is B's own and stays as B has it, private and unshared.
  const auto cedar_tags = [&] {
    return b_.strings("SELECT t.name FROM tags t JOIN page_tags pt ON t.id = pt.tag_id JOIN pages p ON p.id = "
                      "pt.page_id WHERE p.url = ? ORDER BY t.name",
                      SITE + "/cedar");
  };
  HttpReply r = b_.follow(
      b_.post("/subscriptions/pick", {{"sub_id", id}, {"urls", SITE + "/cedar"}, {"urls", SITE + "/birch"}}));
  EXPECT_THAT(r.body, HasSubstr("Imported 1 page(s). 0 error(s).")) << r.body;
  r = b_.follow(b_.post("/subscriptions/pick", {{"sub_id", id}, {"import_all", "1"}}));
  EXPECT_THAT(r.body, HasSubstr("Imported 2 page(s). 0 error(s).")) << r.body;  // alder, elm
  EXPECT_EQ(cedar_tags(), Strings{"private"});
  r = b_.get("/share/preview");
  EXPECT_THAT(r.body, HasSubstr(SITE + "/birch"));
  EXPECT_THAT(r.body, Not(HasSubstr(SITE + "/cedar")));

  // On A: birch deleted, cedar tagged private, alder with a new title, note and tag set.
  ASSERT_EQ(a_.post("/delete/" + a_.one("SELECT id FROM pages WHERE url = ?", SITE + "/birch")).status, 302);
  a_edit("/cedar", "Cedar", "", "trees, private");
  a_edit("/alder", "Alder by the river", "grey alder", "public, trees");
  std::this_thread::sleep_for(1100ms);

  // A slow sync: B's database is held while the sync runs, so the sync fetches A's list and
  // then waits to write it; meanwhile elm changes on A. That change comes with the next sync.
  {
    const HttpReply started = b_.post("/subscriptions/sync/" + id);
    ASSERT_EQ(started.status, 302);
    std::this_thread::sleep_for(300ms);  // past the sync's own "syncing" write
    store::Connection hold(b_.db_path());
    hold.exec("BEGIN IMMEDIATE");
    std::this_thread::sleep_for(4s);  // the fetch ends; the sync waits for the write lock
    a_edit("/elm", "Elm, changed meanwhile", "", "public");
    hold.rollback();
  }
  ASSERT_EQ(await_sync(b_, id), "done:1");  // alder (cedar and birch are removals)
  EXPECT_EQ(b_.one("SELECT title FROM remote_pages WHERE url = ?", SITE + "/elm"), "Elm");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(sync_now(b_, id), "done:1");
  EXPECT_EQ(b_list(), a_list());
  EXPECT_EQ(b_list(), (Strings{SITE + "/alder|Alder by the river|grey alder|public,trees",
                               SITE + "/elm|Elm, changed meanwhile||public"}));

  // Only pages tagged public from now on: nothing changed on A but the mode, and B follows.
  ASSERT_EQ(a_.post("/add", {{"url", SITE + "/damson"}, {"tags", "fruit"}}).status, 200);
  ASSERT_EQ(sync_now(b_, id), "done:1");
  EXPECT_EQ(b_list().size(), 3u);
  a_share(true, "require_public");
  sync_now(b_, id);
  EXPECT_EQ(b_list(), a_list());
  EXPECT_EQ(b_remote(), (Strings{SITE + "/alder", SITE + "/elm"}));
  EXPECT_EQ(cedar_tags(), Strings{"private"});
}

INSTANTIATE_TEST_SUITE_P(FriendsClock, MeshPairSkewed, ::testing::Values(-3 * 3600, 3 * 3600),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param < 0 ? std::string("Behind") : std::string("Ahead");
                         });

// ---- A hostile node ------------------------------------------------------------------------

// A response record as a request gate answers, written as the JSON file rns-node --serve sends.
std::string answer_file(int status, const std::string& body) {
  return Json{{"status", status}, {"content_type", "application/json"}, {"body", body}, {"headers", Json::object()}}
      .dump();
}

// B runs a TCP server interface; rns-node, a TCP client of it, announces "bracken"/"server" and
// answers "/bracken" with whatever the test last wrote into its file (read at each request).
class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Long request waits: the big documents take a while through the sanitizers.
    ::setenv("BRACKEN_TEST_MESH_TIERS", "10,10,45,0.05;10,10,45,0.1", 1);
    const int rns_port = free_port();
    write(home_b_.path() / "rns" / "config", loopback_server_rns_config(rns_port));
    write(peer_.path() / "rns" / "config", loopback_client_rns_config(rns_port));
    answer_ = peer_.path() / "answer.json";
    serve(200, Json{{"name", "peer"}, {"sites", Json::array()}}.dump());
    b_ = start(home_b_.path());
    node_ = std::make_unique<Program>(
        std::vector<std::string>{"--config", (peer_.path() / "rns").string(), "--announce", "bracken.server",
                                 "--announce-every", "1", "--serve", "/bracken=" + answer_.string(), "--timeout",
                                 "600"},
        peer_.path(), RNS_NODE_BINARY);
    const auto line = node_->wait_for_line_starting("destination ");
    ASSERT_TRUE(line) << node_->error_output();
    hash_ = line->substr(12);
  }

  void serve(int status, const std::string& body) { write(answer_, answer_file(status, body)); }

  // B still answers its pages, and its stored remote pages are `urls`.
  void expect_remote(const Strings& urls) {
    EXPECT_EQ(b_.get("/subscriptions").status, 200);
    EXPECT_EQ(b_.strings("SELECT url FROM remote_pages ORDER BY url"), urls);
    EXPECT_EQ(b_.one("SELECT count(*) FROM pages"), "0");  // a sync never saves pages
  }

  TempDir home_b_, peer_;
  fs::path answer_;
  Instance b_;
  std::unique_ptr<Program> node_;
  std::string hash_;
};

TEST_F(HostilePeer, StoresOnlyWhatTheRulesAllowAndSurvivesTheRest) {
  const std::string big(10 << 20, 'T');
  Json sites = Json::array({
      Json{{"url", "https://ok.example/1"}, {"title", "Fine <one>"}, {"note", "n"}, {"tags", {"a", "b"}}},
      Json{{"url", "http://ok.example/2"}, {"title", "<img src=x onerror=alert(1)>"}},
      Json{{"url", "javascript:alert(document.cookie)"}, {"title", "js"}},
      Json{{"url", "JavaScript:alert(1)"}, {"title", "js upper"}},
      Json{{"url", "data:text/html,<script>alert(1)</script>"}, {"title", "data"}},
      Json{{"url", "ftp://ok.example/3"}, {"title", "ftp"}},
      Json{{"url", "https://big.example/" + std::string(9000, 'u')}, {"title", "long url"}},
      Json{{"url", "https://big.example/note"}, {"title", "n"}, {"note", std::string(70 << 10, 'n')}},
      Json{{"url", "https://big.example/tags"}, {"title", "t"}, {"tags", {std::string(70 << 10, 'g')}}},
      42, "https://text.example/", nullptr, true, Json::array({"https://list.example/", "t"}),
      Json{{"title", "no url"}},
      Json{{"url", "https://no-title.example/"}},
      Json{{"url", 7}, {"title", "number url"}},
      Json{{"url", "https://tags.example/1"}, {"title", "x"}, {"tags", "not a list"}},
      Json{{"url", "https://tags.example/2"}, {"title", "x"}, {"tags", {1, 2}}},
      Json{{"url", "https://ok.example/3"}, {"title", "Fine three"}, {"note", ""}, {"tags", Json::array()}},
  });
  const Json name = "<script>alert('name')</script>";
  serve(200, Json{{"name", name}, {"sites", sites}}.dump());

  HttpReply r = b_.follow(b_.post("/subscriptions/add", {{"dest_hash", "<" + hash_ + ">"}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Subscribed to &lt;script&gt;alert(&#x27;name&#x27;)&lt;/script&gt;."))
      << r.body.substr(0, 3000);
  EXPECT_THAT(r.body, Not(HasSubstr("<script>alert")));
  const std::string id = b_.one("SELECT id FROM subscriptions WHERE dest_hash = ?", hash_);
  ASSERT_NE(id, "<none>");

  // The live list with its broken records still browses; every value is escaped.
  r = b_.get_settled("/subscriptions/browse/" + id);
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 500);
  EXPECT_THAT(r.body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(r.body, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(r.body, Not(HasSubstr("<script>alert")));

  // Only the three sound http(s) records are stored. (The 10 MB title joins the list only now:
  // every fetch of it costs seconds under the sanitizers.)
  Json with_big = sites;
  with_big.insert(with_big.begin() + 2, Json{{"url", "https://big.example/title"}, {"title", big}});
  serve(200, Json{{"name", name}, {"sites", with_big}}.dump());
  with_big = nullptr;
  EXPECT_EQ(sync_now(b_, id), "done:3");
  const Strings good{"http://ok.example/2", "https://ok.example/1", "https://ok.example/3"};
  expect_remote(good);
  EXPECT_EQ(b_.one("SELECT title || '|' || note || '|' || tags FROM remote_pages WHERE url = 'https://ok.example/1'"),
            "Fine <one>|n|a,b");
  r = b_.get("/?q=fine");
  EXPECT_THAT(r.body, HasSubstr("Fine &lt;one&gt;")) << r.body.substr(0, 3000);
  EXPECT_THAT(r.body, Not(HasSubstr("javascript:")));

  // Documents that must not be stored: each sync ends in an error and the pages stay.
  std::string many = R"({"name": "peer", "sites": [)";
  for (int i = 0; i < 200'000; ++i)
    many += (i ? "," : "") + std::string(R"({"url": "https://many.example/)") + std::to_string(i) + R"(", "title": "m"})";
  many += "]}";
  struct Case {
    const char* what;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"200,000 records", 200, many},
      {"a body that is not JSON", 200, "{\"name\": \"peer\", \"sites\": [ {\"url\": "},
      {"a document that is not an object", 200, "[\"https://ok.example/1\"]"},
      {"a status that is not 200", 500, "{}"},
  };
  many.clear();
  for (const Case& c : cases) {
    serve(c.status, c.body);
    const std::string status = sync_now(b_, id);
    EXPECT_TRUE(status.starts_with("error:")) << c.what << ": " << status;
    expect_remote(good);
  }
  // The node still answers and B still syncs from it; a list that names only one URL prunes
  // this subscription's pages, never B's own pages or another subscription's.
  b_.exec("INSERT INTO pages (url, title, body) VALUES ('https://ok.example/1', 'Mine', 'b'); "
          "INSERT INTO subscriptions (dest_hash, name) VALUES ('00112233445566778899aabbccddeeff', 'other'); "
          "INSERT INTO remote_pages (subscription_id, url, title) SELECT id, 'https://ok.example/1', 'Theirs' "
          "FROM subscriptions WHERE name = 'other'");
  serve(200, Json{{"name", "peer"},
                  {"sites", {{{"url", "https://ok.example/1"}, {"title", "Changed"}}}},
                  {"all_urls", {"https://ok.example/1"}}}
                 .dump());
  EXPECT_EQ(sync_now(b_, id), "done:1");
  EXPECT_EQ(b_.strings("SELECT title FROM remote_pages WHERE subscription_id = ?", id), Strings{"Changed"});
  EXPECT_EQ(b_.strings("SELECT title FROM remote_pages WHERE subscription_id <> ?", id), Strings{"Theirs"});
  EXPECT_EQ(b_.strings("SELECT title FROM pages"), Strings{"Mine"});
}

}  // namespace
}  // namespace bracken::testing
