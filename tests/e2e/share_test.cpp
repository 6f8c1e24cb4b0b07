// The shared site list through the real program: /api/sites refused and served, a list of
// changes, and the share preview page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/sqlite.hpp"
#include "support/browser.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;


class ShareE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = Program::start_server();
    ASSERT_TRUE(program_);
    browser_ = std::make_unique<Browser>(program_->port());
    // 1: untagged, 2: private, 3: public; changed on three different days.
    sql("INSERT INTO pages (url, title, body, note, last_modified) VALUES "
        "('https://s.example/1', 'One', 'b', '', '2024-01-01T00:00:00'), "
        "('https://s.example/2', 'Two', 'b', '', '2024-01-02T00:00:00'), "
        "('https://s.example/3', 'Three', 'b', 'good', '2024-01-03T00:00:00'); "
        "INSERT INTO tags (name) VALUES ('private'), ('public'); "
        "INSERT INTO page_tags (page_id, tag_id) VALUES (2, 1), (3, 2)");
  }

  // Writes rows straight into the running program's database (WAL lets both write).
  void sql(const std::string& statement) {
    store::Connection c(program_->home() / ".bracken" / "index.db");
    c.exec("PRAGMA foreign_keys = ON");
    c.exec(statement);
    c.commit();
  }
  void setting(const std::string& key, const std::string& value) {
    sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('" + key + "', '" + value + "')");
  }

  std::unique_ptr<Program> program_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(ShareE2E, ApiSitesRefusedThenServed) {
  HttpReply r = browser_->get("/api/sites");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Over HTTP no page's script may read the list: no Access-Control-Allow-Origin.
  EXPECT_TRUE(r.headers_named("Access-Control-Allow-Origin").empty());
  EXPECT_EQ(r.body, "{\n  \"error\": \"sharing disabled\"\n}");

  setting("sharing_enabled", "1");
  setting("site_name", "fern");
  r = browser_->get("/api/sites");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.headers_named("Access-Control-Allow-Origin").empty());
  Json doc = Json::parse(r.body);
  EXPECT_EQ(doc["name"], "fern");
  ASSERT_EQ(doc["sites"].size(), 2u);
  EXPECT_EQ(doc["sites"][0].dump(),
            R"({"url":"https://s.example/3","title":"Three","note":"good","tags":["public"],"last_modified":"2024-01-03T00:00:00"})");
  EXPECT_EQ(doc["sites"][1]["url"], "https://s.example/1");
  EXPECT_EQ(doc["all_urls"].get<Strings>(), (Strings{"https://s.example/3", "https://s.example/1"}));

  setting("sharing_mode", "require_public");
  doc = Json::parse(browser_->get("/api/sites").body);
  EXPECT_EQ(doc["all_urls"].get<Strings>(), Strings{"https://s.example/3"});
}

TEST_F(ShareE2E, SinceGivesChangesOnlyWithoutAllUrls) {
  setting("sharing_enabled", "1");
  // Removals remembered from before that `since`, so the answer can be a partial one; the
  // history reaches back SHARE_HISTORY_DAYS at most, so the pages' times move to recent days
  // (page n, 4 - n days ago).
  setting("share_history_from", "2000-01-01T00:00:00");
  sql("UPDATE pages SET last_modified = strftime('%Y-%m-%dT%H:%M:%S', 'now', '-' || (4 - id) || ' days')");
  std::string since;
  {
    store::Connection c(program_->home() / ".bracken" / "index.db");
    since = c.query_one<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%S', 'now', '-3 days', '+1 second')").value();
  }
  const Json doc = Json::parse(browser_->get("/api/sites?since=+" + since + "+").body);
  ASSERT_EQ(doc["sites"].size(), 1u);
  EXPECT_EQ(doc["sites"][0]["url"], "https://s.example/3");
  EXPECT_FALSE(doc.contains("all_urls"));
}

TEST_F(ShareE2E, PreviewShowsWhatWouldBeShared) {
  const HttpReply r = browser_->get("/share/preview");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<p>Sharing is <b>disabled</b>."));
  EXPECT_THAT(r.body, HasSubstr("<p><b>2</b> page(s) visible to subscribers.</p><ul>"
      R"(<li><a href="https://s.example/3" rel="noreferrer noopener">Three</a> — <em>good</em> [public] )"
      R"(<br><small>https://s.example/3</small></li>)"
      R"(<li><a href="https://s.example/1" rel="noreferrer noopener">One</a> <br><small>https://s.example/1</small></li></ul>)"))
      << r.body;
}

}  // namespace
}  // namespace bracken::testing
