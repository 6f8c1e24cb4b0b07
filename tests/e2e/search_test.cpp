// The search page through the real program: the welcome text, local results with paging,
// links from saved pages, remote results, and queries that must not break the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/sqlite.hpp"
#include "support/browser.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;


// Each test starts its own copy of the program, puts rows into its database file from outside and
// then checks the HTML that comes back over HTTP. The program and the test share nothing but that
// file and the port. Rows have to be committed before the request that should show them.
class SearchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = Program::start_server();
    ASSERT_TRUE(program_);
  }
  // Writes rows straight into the running program's database (WAL lets both write).
  void sql(const std::string& statements) {
    store::Connection c(program_->home() / ".bracken" / "index.db");
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it is set
    // first on every new connection.
    c.exec("PRAGMA foreign_keys = ON");
    c.exec(statements);
    c.commit();
  }
  HttpReply get(const std::string& target) { return http_get(program_->port(), target); }

  std::unique_ptr<Program> program_;
};

TEST_F(SearchE2E, WelcomeOnAnEmptyIndex) {
  const HttpReply r = get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.header("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(r.body, HasSubstr(R"(<p class="meta">0 pages indexed · <a href="/add">+ add url</a></p><section style="margin-top:1.5rem;max-width:40em"><p>Your index is empty.</p>)"));
}

TEST_F(SearchE2E, ResultsLinksAndRemoteRows) {
  std::string pages;
  for (int i = 1; i <= 12; ++i) {
    pages += std::string(i > 1 ? ", " : "") + "('https://solar.example/" + std::to_string(i) + "', 'Solar " +
             std::to_string(i) + "', 'panels')";
  }
  // Parents go in before the rows that point at them. The ids 1 and 2 count on the tables being
  // empty, so page 1 is Solar 1 and page 2 is Solar 2.
  sql("INSERT INTO pages (url, title, body) VALUES " + pages + ";"
      "INSERT INTO links (page_id, url, label) VALUES (1, 'https://sun.example/', 'Sunny solarpunk'), "
      "(2, 'javascript:alert(1)', 'solar script');"
      "INSERT INTO subscriptions (dest_hash, name) VALUES ('abc', 'Friend');"
      "INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, 'http://r.example/x', 'Solar remote')");

  // Each plus decodes to a space, and the page must echo the trimmed word.
  HttpReply r = get("/?q=+solar+");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"(<input name="q" value="solar" placeholder="search your index" size="40">)"));
  EXPECT_THAT(r.body, HasSubstr(R"(<p class="meta">12 pages indexed · )"));
  EXPECT_THAT(r.body, HasSubstr(R"(<p class="pagination">page 1 of 2 | <a href="/?q=solar&p=2">next &raquo;</a></p>)"));
  // The javascript: link still counts towards the 2 but is shown as bare text, without an anchor.
  EXPECT_THAT(r.body, HasSubstr(R"(<details class="trusted"><summary>from your trusted sites (2)</summary><ul>)"
      R"(<li><a href="https://sun.example/" rel="noreferrer noopener">Sunny solarpunk</a> <small>— from Solar 1</small></li>)"
      R"(<li>solar script <small>— from Solar 2</small></li></ul></details>)"));
  EXPECT_THAT(r.body, HasSubstr(R"(<details class="remote" open><summary>from Friend (1)</summary><ul>)"
      R"(<li><a href="https://r.example/x" rel="noreferrer noopener">Solar remote</a> <small>(https://r.example/x)</small></li></ul></details>)"));

  r = get("/?q=solar&p=2");
  EXPECT_THAT(r.body, HasSubstr(R"(<p class="pagination"><a href="/?q=solar&p=1">&laquo; prev</a> | page 2 of 2</p>)"));

  // Queries full of full-text syntax, a NUL byte or only stopwords still give a page.
  for (const std::string q : {"%22solar", "solar%00%22%28%29*%3A", "the+of", "NEAR%28solar+3.11", "%E2%80%83"}) {
    // The last query decodes to a single Unicode em space, so nothing searchable is left.
    r = get("/?q=" + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_THAT(r.body, HasSubstr("pages indexed")) << q;
  }
}

}  // namespace
}  // namespace bracken::testing
