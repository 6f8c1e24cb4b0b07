#include "web/share.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/handler_test.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "web/dispatch.hpp"
#include "web/pages.hpp"
#include "support/temp_dir.hpp"
#include "store/tags.hpp"

namespace bracken::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

using testing::contains;

Strings urls_of(const Json& sites) {
  Strings urls;
  for (const auto& s : sites) urls.push_back(s["url"].get<std::string>());
  return urls;
}

TEST(PageIsShared, PrivateNeverPublicOnlyWhenRequired) {
  struct Case {
    Strings tags;
    bool exclude_private, require_public;
  };
  const Case cases[] = {
      {{}, true, false},
      {{"news"}, true, false},
      {{"public"}, true, true},
      {{"private"}, false, false},
      {{"private", "public"}, false, false},
      {{"news", "public"}, true, true},
      {{"privately", "public-ish"}, true, false},  // whole names only
      {{"Private"}, true, false},                  // exact: stored names are lower case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tags));
    EXPECT_EQ(_page_is_shared(c.tags, "exclude_private"), c.exclude_private);
    EXPECT_EQ(_page_is_shared(c.tags, "require_public"), c.require_public);
    EXPECT_EQ(_page_is_shared(c.tags, "something else"), c.exclude_private);  // any other mode
  }
}

class ShareTest : public testing::HandlerTest {
 protected:
  static long long add_page(const std::string& url, std::optional<std::string> title,
                            std::optional<std::string> note, const std::string& tags = "",
                            std::optional<std::string> last_modified = "2024-01-01T00:00:00") {
    auto conn = store::get_db();
    conn->run("INSERT INTO pages (url, title, body, note, last_modified) VALUES (?, ?, 'body', ?, ?)", url, title,
              note, last_modified);
    const long long id = conn->last_insert_rowid();
    conn->commit();
    if (!tags.empty()) {
      store::_set_page_tags(id, tags);
      conn->run("UPDATE pages SET last_modified = ? WHERE id = ?", last_modified, id);  // tags stamp now
      conn->commit();
    }
    return id;
  }
  // Ids 1..5: untagged, private, public, both, and one whose title, note and time are NULL.
  static void seed_mixed() {
    add_page("https://a.example/1", "One", "n1", "", "2024-01-01T10:00:00");
    add_page("https://a.example/2", "Two", "", "private", "2024-01-02T10:00:00");
    add_page("https://a.example/3", "Three", "", "public, mesh", "2024-01-03T10:00:00");
    add_page("https://a.example/4", "Four", "", "public, private", "2024-01-04T10:00:00");
    add_page("https://a.example/5", std::nullopt, std::nullopt, "", std::nullopt);
  }
  static Json sites(std::string_view since = "") {
    auto conn = store::get_db();
    return _shared_sites(*conn, since);
  }
  static Strings all_urls() {
    auto conn = store::get_db();
    return _shared_all_urls(*conn);
  }
  static Response api(std::optional<std::string> since = std::nullopt, Via via = Via::mesh) {
    FormFields q;
    if (since) q.add("since", *since);
    return handle_api_sites(q, via);
  }
};

TEST_F(ShareTest, SelectionFollowsTheRuleNewestFirst) {
  seed_mixed();
  const Json got = sites();
  EXPECT_EQ(urls_of(got), (Strings{"https://a.example/5", "https://a.example/3", "https://a.example/1"}));
  EXPECT_EQ(got[0].dump(), R"({"url":"https://a.example/5","title":"","note":"","tags":[],"last_modified":""})");
  EXPECT_EQ(got[1].dump(),
            R"({"url":"https://a.example/3","title":"Three","note":"","tags":["mesh","public"],"last_modified":"2024-01-03T10:00:00"})");
  EXPECT_EQ(all_urls(), urls_of(got));
  EXPECT_EQ(_count_shared_pages(), 3);

  store::set_setting("sharing_mode", "require_public");
  EXPECT_EQ(urls_of(sites()), Strings{"https://a.example/3"});
  EXPECT_EQ(all_urls(), Strings{"https://a.example/3"});
  EXPECT_EQ(_count_shared_pages(), 1);
}

// `since` is the time of the snapshot a subscriber last received: a change in that same second
// may have come after the snapshot, so it is offered again.
TEST_F(ShareTest, SinceKeepsChangesFromThatSecondOn) {
  seed_mixed();
  EXPECT_EQ(urls_of(sites("2024-01-01T10:00:01")), Strings{"https://a.example/3"});
  EXPECT_EQ(urls_of(sites("2024-01-03T10:00:00")), Strings{"https://a.example/3"});
  EXPECT_EQ(urls_of(sites("2024-01-03T10:00:01")), Strings{});
  EXPECT_EQ(urls_of(sites("2023-12-31T23:59:59")), (Strings{"https://a.example/3", "https://a.example/1"}));
}

TEST_F(ShareTest, LimitAppliesBeforeTheRule) {
  {
    auto conn = store::get_db();
    for (int i = 1; i <= 5010; ++i) {
      conn->run("INSERT INTO pages (url, title, body) VALUES (?, 't', 'b')", "https://bulk.example/" + std::to_string(i));
    }
    conn->run("INSERT INTO tags (name) VALUES ('private')");
    conn->run("INSERT INTO page_tags (page_id, tag_id) SELECT id, 1 FROM pages WHERE id IN (5010, 5005, 4020)");
    conn->commit();
  }
  const Json got = sites();
  ASSERT_EQ(got.size(), 4997u);
  EXPECT_EQ(got.front()["url"], "https://bulk.example/5009");
  EXPECT_EQ(got.back()["url"], "https://bulk.example/11");  // nothing older than the newest 5000
  const Strings urls = all_urls();
  EXPECT_EQ(urls.size(), 4997u);
  EXPECT_EQ(urls.back(), "https://bulk.example/11");
  EXPECT_EQ(_count_shared_pages(), 4997);
}

TEST_F(ShareTest, RefusalWhenSharingIsNotOn) {
  for (const char* value : {"", "0", "yes", "true"}) {
    SCOPED_TRACE(value);
    if (*value) store::set_setting("sharing_enabled", value);
    const Response r = api();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, "{\n  \"error\": \"sharing disabled\"\n}");
    ASSERT_NE(r.headers.get("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.headers.get("Access-Control-Allow-Origin"), "*");
  }
}

// Another instance over the mesh gets the header it always had; a browser gets none, so
// other web pages' scripts cannot read the list from this machine.
TEST_F(ShareTest, AllowOriginHeaderOnlyOverTheMesh) {
  for (const char* sharing : {"0", "1"}) {
    store::set_setting("sharing_enabled", sharing);
    const Response mesh = api(std::nullopt, Via::mesh);
    const Response http = api(std::nullopt, Via::http);
    ASSERT_NE(mesh.headers.get("Access-Control-Allow-Origin"), nullptr) << sharing;
    EXPECT_EQ(*mesh.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(http.headers.get("Access-Control-Allow-Origin"), nullptr) << sharing;
    EXPECT_EQ(http.status, mesh.status);
    EXPECT_EQ(http.body, mesh.body);
  }

  // Through the dispatcher: the front end always names a host, the mesh gate none.
  Request request;
  request.path = "/api/sites";
  request.gateway_host = "localhost:8080";
  EXPECT_EQ(dispatch_request(request).headers.get("Access-Control-Allow-Origin"), nullptr);
  request.gateway_host.clear();
  ASSERT_NE(dispatch_request(request).headers.get("Access-Control-Allow-Origin"), nullptr);
}

TEST_F(ShareTest, DocumentTextExactly) {
  store::set_setting("sharing_enabled", "1");
  store::set_setting("site_name", "Zoë");
  const Response empty = api();
  EXPECT_EQ(empty.status, 200);
  const std::string empty_snapshot = Json::parse(empty.body)["snapshot"];
  EXPECT_EQ(empty.body, "{\n  \"name\": \"Zo\\u00eb\",\n  \"snapshot\": \"" + empty_snapshot +
                            "\",\n  \"total\": 0,\n  \"sites\": [],\n  \"all_urls\": []\n}");

  add_page("https://a.example/caf%C3%A9", "Café ☕ 😀", "a \"note\"", "Mesh, solar", "2024-05-06T07:08:09");
  const Response r = api();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  ASSERT_NE(r.headers.get("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*r.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.body,
            "{\n"
            "  \"name\": \"Zo\\u00eb\",\n"
            "  \"snapshot\": \"" + Json::parse(r.body)["snapshot"].get<std::string>() + "\",\n"
            "  \"total\": 1,\n"
            "  \"sites\": [\n"
            "    {\n"
            "      \"url\": \"https://a.example/caf%C3%A9\",\n"
            "      \"title\": \"Caf\\u00e9 \\u2615 \\ud83d\\ude00\",\n"
            "      \"note\": \"a \\\"note\\\"\",\n"
            "      \"tags\": [\n"
            "        \"mesh\",\n"
            "        \"solar\"\n"
            "      ],\n"
            "      \"last_modified\": \"2024-05-06T07:08:09\"\n"
            "    }\n"
            "  ],\n"
            "  \"all_urls\": [\n"
            "    \"https://a.example/caf%C3%A9\"\n"
            "  ]\n"
            "}");
}

TEST_F(ShareTest, SinceWithinTheHistoryDropsAllUrlsAndBlankSinceCountsAsAbsent) {
  seed_mixed();
  store::set_setting("sharing_enabled", "1");
  struct Case {
    std::optional<std::string> since;
    Strings sites;
    bool has_all_urls;
  };
  const Case cases[] = {
      {std::nullopt, {"https://a.example/5", "https://a.example/3", "https://a.example/1"}, true},
      {"   ", {"https://a.example/5", "https://a.example/3", "https://a.example/1"}, true},
      // Older than the removal history reaches: the full list.
      {" 2024-01-01T10:00:00\t", {"https://a.example/5", "https://a.example/3", "https://a.example/1"}, true},
      {"not a time", {"https://a.example/5", "https://a.example/3", "https://a.example/1"}, true},
      {"2099-01-01T00:00:00", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since.value_or("(absent)"));
    const Json doc = Json::parse(api(c.since).body);
    EXPECT_EQ(urls_of(doc["sites"]), c.sites);
    EXPECT_EQ(doc.contains("all_urls"), c.has_all_urls);
    EXPECT_EQ(doc.contains("removed"), !c.has_all_urls);
    if (c.has_all_urls) {
      EXPECT_EQ(doc["all_urls"].get<Strings>(), c.sites);
    }
  }
}

// An older subscriber reads only `name`, `sites` (five members a record) and, when present,
// `all_urls`, and asks with its own clock as `since`. Whatever that clock says, it finds those
// members as it knows them: the full list (all_urls naming every shared page, which its
// deletion pass needs) for no since or one the history cannot answer for, the changes since
// then otherwise.
TEST_F(ShareTest, OlderSubscribersFindTheMembersTheyRead) {
  seed_mixed();
  store::set_setting("sharing_enabled", "1");
  const Strings everything{"https://a.example/5", "https://a.example/3", "https://a.example/1"};
  struct Case {
    std::optional<std::string> since;
    Strings sites;
    bool full;
  };
  const Case cases[] = {
      {std::nullopt, everything, true},
      {"2024-01-02T12:00:00", everything, true},  // before this instance kept a history
      {"2099-01-01T00:00:00", {}, false},          // a clock far ahead: nothing changed since
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since.value_or("no since"));
    const Json doc = Json::parse(api(c.since).body);
    EXPECT_EQ(doc["name"], "bracken");
    EXPECT_EQ(urls_of(doc["sites"]), c.sites);
    for (const auto& site : doc["sites"]) {
      Strings keys;
      for (const auto& [key, value] : site.items()) keys.push_back(key);
      EXPECT_EQ(keys, (Strings{"url", "title", "note", "tags", "last_modified"}));
    }
    ASSERT_EQ(doc.contains("all_urls"), c.full);
    if (c.full) {
      EXPECT_EQ(doc["all_urls"].get<Strings>(), everything);
    }
  }
}

// What a subscriber sees change reaches the next partial answer: a deleted page, one tagged
// private, one whose title, note or tags changed. A page private from its first save is never
// named. Pages are stamped in the future here so the answer's since need not guess the clock.
TEST_F(ShareTest, PartialAnswersCarryEditsAndRemovals) {
  store::set_setting("sharing_enabled", "1");
  // An instance that has kept its history for a while (a fresh one starts it in this second).
  store::set_setting("share_history_from", "2000-01-01T00:00:00");
  for (const char* name : {"deleted", "hidden", "retitled", "renoted", "retagged", "same"})
    add_page(std::string("https://a.example/") + name, name, "", "t", "2000-01-01T00:00:00");
  const Json first = Json::parse(api().body);
  const std::string since = first["snapshot"];
  EXPECT_EQ(first["total"], 6);
  {
    auto conn = store::get_db();
    conn->run("DELETE FROM pages WHERE url = 'https://a.example/deleted'");
    conn->commit();
  }
  // Through the edit form, as the owner edits; the form sends every field.
  EXPECT_EQ(handle_edit_submit(3, {{"title", "new"}, {"note", ""}, {"tags", "t"}}).status, 302);
  EXPECT_EQ(handle_edit_submit(4, {{"title", "renoted"}, {"note", "new"}, {"tags", "t"}}).status, 302);
  store::_set_page_tags(2, "t, private");
  store::_set_page_tags(5, "t, u");
  store::_set_page_tags(6, "t");  // the same set: no change
  {
    auto conn = store::get_db();  // saved and tagged private in one go: never shared
    conn->run("INSERT INTO pages (url, title, body) VALUES ('https://a.example/secret', 's', '')");
    store::_set_page_tags(conn->last_insert_rowid(), "private", &*conn);
    conn->commit();
  }
  const Json doc = Json::parse(api(since).body);
  EXPECT_FALSE(doc.contains("all_urls"));
  EXPECT_EQ(urls_of(doc["sites"]), (Strings{"https://a.example/retagged", "https://a.example/renoted", "https://a.example/retitled"}));
  EXPECT_EQ(doc["removed"].get<Strings>(), (Strings{"https://a.example/deleted", "https://a.example/hidden"}));
  EXPECT_EQ(doc["total"], 4);
  {
    auto conn = store::get_db();  // the edits kept the full-text index in step with the pages
    conn->exec("INSERT INTO pages_fts(pages_fts) VALUES ('integrity-check')");
  }

  // A page back in the list is among the sites, not the removed.
  store::_set_page_tags(2, "t");
  const Json back = Json::parse(api(since).body);
  EXPECT_EQ(back["removed"].get<Strings>(), Strings{"https://a.example/deleted"});
  EXPECT_EQ(urls_of(back["sites"]), (Strings{"https://a.example/retagged", "https://a.example/renoted",
                                            "https://a.example/retitled", "https://a.example/hidden"}));

  // A change of sharing mode restarts the history: the next answer is the full list.
  store::set_setting("sharing_mode", "require_public");
  const Json after_mode = Json::parse(api(doc["snapshot"].get<std::string>()).body);
  EXPECT_TRUE(after_mode.contains("all_urls"));
  EXPECT_EQ(after_mode["total"], 0);
}

TEST_F(ShareTest, PreviewEmptyUnderBothRules) {
  std::string body = handle_share_preview().body;
  EXPECT_THAT(body, HasSubstr("<h1>sharing preview</h1><p>Rule: all pages except those tagged <code>private</code>.</p>"
                       "<p>Sharing is <b>disabled</b>. Nothing is actually being shared right now; this is the list "
                       "that would be exposed if you enabled it.</p><p><em>No pages match the current rule.</em></p>"
                       R"(<p><a href="/style">back to settings</a></p>)"))
      << body;

  store::set_setting("sharing_mode", "require_public");
  store::set_setting("sharing_enabled", "1");
  add_page("https://a.example/1", "One", "");
  body = handle_share_preview().body;
  EXPECT_THAT(body, HasSubstr("<h1>sharing preview</h1><p>Rule: only pages tagged <code>public</code>.</p>"
                       "<p>Sharing is <b>enabled</b>. Subscribers see the pages listed below.</p>"
                       "<p><em>No pages match the current rule.</em></p>"))
      << body;
}

TEST_F(ShareTest, PreviewLinksOnlyHttpUrls) {
  add_page("javascript:alert(1)", "Script", "");
  add_page("ftp://f.example/", "", "");
  const std::string body = handle_share_preview().body;
  EXPECT_THAT(body, HasSubstr("<ul><li>ftp://f.example/ <br><small>ftp://f.example/</small></li>"
                             "<li>Script <br><small>javascript:alert(1)</small></li></ul>"))
      << body;
  EXPECT_THAT(body, Not(HasSubstr("href=\"javascript:")));
}

TEST_F(ShareTest, PreviewListsItemsEscaped) {
  add_page("https://a.example/plain", "", "");
  add_page("https://a.example/?a=1&b=\"2\"", "<b>Bold</b> & co", "it's <i>mine</i>", "mesh, a<b");
  add_page("https://a.example/secret", "Secret", "", "private");
  const Response r = handle_share_preview();
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<p><b>2</b> page(s) visible to subscribers.</p><ul>"
      R"(<li><a href="https://a.example/?a=1&amp;b=&quot;2&quot;" rel="noreferrer noopener">&lt;b&gt;Bold&lt;/b&gt; &amp; co</a>)"
      " — <em>it&#x27;s &lt;i&gt;mine&lt;/i&gt;</em> [a&lt;b] [mesh] "
      R"(<br><small>https://a.example/?a=1&amp;b=&quot;2&quot;</small></li>)"
      R"(<li><a href="https://a.example/plain" rel="noreferrer noopener">https://a.example/plain</a> )"
      "<br><small>https://a.example/plain</small></li></ul>"
      R"(<p><a href="/style">back to settings</a></p>)"))
      << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace bracken::web
