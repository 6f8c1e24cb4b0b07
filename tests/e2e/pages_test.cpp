// Looking after saved pages through the real program: the list with paging, editing, single and
// bulk deletion, bulk retagging and the tag pages, with a real CSRF cookie and token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/sqlite.hpp"
#include "support/browser.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


// Each test gets its own program and its own browser. Starting rows go straight into the database
// file, while the changes under test go through HTTP, so what is checked is what the program
// itself stores and renders.
class PagesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = Program::start_server();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test reaches a null
    // program_.
    ASSERT_TRUE(program_);
    browser_ = std::make_unique<Browser>(program_->port());
  }

  // Writes rows straight into the running program's database (WAL lets both write).
  void sql(const std::string& statement) {
    store::Connection c(program_->home() / ".bracken" / "index.db");
    // SQLite keeps this setting per connection, and each call opens a new one. It has no effect
    // inside a transaction, so it comes before the statement.
    c.exec("PRAGMA foreign_keys = ON");
    c.exec(statement);
    c.commit();
  }
  // Pages https://p.example/{i} titled "Page {i}", ids 1..n.
  void seed_pages(int n) {
    // One INSERT carries all the rows. The ids come out as 1..n only while the table has never
    // held a page, so seed before anything else and only once. n must be at least 1: with 0
    // nothing follows VALUES and the SQL does not parse.
    std::string values;
    for (int i = 1; i <= n; ++i) {
      values += (i > 1 ? ", " : "") + std::string("('https://p.example/") + std::to_string(i) + "', 'Page " +
                std::to_string(i) + "', 'text')";
    }
    sql("INSERT INTO pages (url, title, body) VALUES " + values);
  }
  // The browser's post hands back the redirect itself. Location is compared whole, so a redirect
  // to /pages with a message in its query would fail here.
  static void expect_redirect_to_pages(const HttpReply& r) {
    EXPECT_EQ(r.status, 302) << r.raw;
    EXPECT_EQ(r.header("Location"), "/pages");
  }

  std::unique_ptr<Program> program_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(PagesE2E, ListPagesByFiftyNewestFirst) {
  // One more than a page holds: ids 51 down to 2 fill the first page and id 1 alone is left for
  // the second.
  seed_pages(51);
  HttpReply r = browser_->get("/pages");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<h1>indexed pages (51)</h1>"));
  // Starting the match at the list's opening tag pins page 51 as the first entry, not merely as
  // present.
  EXPECT_THAT(r.body, HasSubstr(R"(<ul><li><label><input type="checkbox" name="ids" value="51"> Page 51</label>)"));
  EXPECT_THAT(r.body, HasSubstr(R"(value="2"> Page 2</label>)"));
  EXPECT_THAT(r.body, Not(HasSubstr(R"(value="1"> Page 1</label>)")));
  EXPECT_THAT(r.body, HasSubstr(R"(<p class="pagination">page 1 of 2 | <a href="/pages?p=2">next &raquo;</a></p>)"));

  r = browser_->get("/pages?p=2");
  EXPECT_THAT(r.body, HasSubstr(R"(<ul><li><label><input type="checkbox" name="ids" value="1"> Page 1</label>)"));
  EXPECT_THAT(r.body, Not(HasSubstr(R"(value="2"> Page 2</label>)")));
  EXPECT_THAT(r.body, HasSubstr(R"(<p class="pagination"><a href="/pages?p=1">&laquo; prev</a> | page 2 of 2</p>)"));

  // The message decodes to <b>done</b> and has to come back escaped, since anyone can put text in
  // that query.
  r = browser_->get("/pages?msg=%3Cb%3Edone%3C%2Fb%3E");
  EXPECT_THAT(r.body, HasSubstr(R"(<p class="success">&lt;b&gt;done&lt;/b&gt;</p>)"));
}

TEST_F(PagesE2E, EditRoundTripAndSingleDelete) {
  seed_pages(1);
  HttpReply r = browser_->get("/edit/1");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"(<input type="hidden" name="_csrf" value=")" + browser_->token() + "\">"));

  // The title is trimmed. The tags are lower-cased, the empty one is dropped and the repeat
  // merged, so "Solar, mesh, , MESH" reads back below as "mesh, solar", in alphabetical order.
  expect_redirect_to_pages(browser_->post(
      "/edit/1", {{"title", " Solar kit "}, {"summary", "A summary"}, {"note", "for the roof"}, {"tags", "Solar, mesh, , MESH"}}));
  r = browser_->get("/pages");
  EXPECT_THAT(r.body, HasSubstr(R"(value="1"> Solar kit</label> — <em>for the roof</em> <a href="/tags/mesh">[mesh]</a> <a href="/tags/solar">[solar]</a> <small>)"));
  r = browser_->get("/edit/1");
  EXPECT_THAT(r.body, HasSubstr(R"(<textarea name="summary" rows="3" cols="60">A summary</textarea>)"));
  EXPECT_THAT(r.body, HasSubstr(R"(<input name="tags" value="mesh, solar" size="50">)"));

  // GET only asks for confirmation; the POST after it deletes.
  r = browser_->get("/delete/1");
  EXPECT_THAT(r.body, HasSubstr(R"(<p>Remove <b>Solar kit</b><br><small>https://p.example/1</small></p><form method="post" action="/delete/1">)"));
  expect_redirect_to_pages(browser_->post("/delete/1", {}));
  EXPECT_THAT(browser_->get("/pages").body, HasSubstr("<h1>indexed pages (0)</h1>"));
  // Both tags belonged to the deleted page alone, so neither is listed any more.
  EXPECT_THAT(browser_->get("/tags").body, HasSubstr("<p>No tags yet. Add tags when saving or editing pages.</p>"));
}

TEST_F(PagesE2E, BulkDeleteIsConfirmedByTheServer) {
  seed_pages(3);
  // Id 77 has no page: it is left out of the count and of the hidden fields that the confirmation
  // form sends back.
  HttpReply r = browser_->post("/pages/bulk", {{"ids", "1"}, {"ids", "3"}, {"ids", "77"}, {"action", "delete"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<p>Remove the following 2 pages?</p>"));
  EXPECT_THAT(r.body, HasSubstr(R"(<input type="hidden" name="ids" value="1"><input type="hidden" name="ids" value="3">)"));
  // Without the "confirmed" field nothing has been deleted yet.
  EXPECT_THAT(browser_->get("/pages").body, HasSubstr("<h1>indexed pages (3)</h1>"));

  expect_redirect_to_pages(
      browser_->post("/pages/bulk", {{"ids", "1"}, {"ids", "3"}, {"action", "delete"}, {"confirmed", "1"}}));
  r = browser_->get("/pages");
  EXPECT_THAT(r.body, HasSubstr("<h1>indexed pages (1)</h1>"));
  EXPECT_THAT(r.body, HasSubstr(R"(value="2"> Page 2</label>)"));
}

TEST_F(PagesE2E, BulkRetagAndTagPages) {
  seed_pages(3);
  // The literal tag id 1 relies on the tags table being empty before this insert.
  sql("INSERT INTO tags (name) VALUES ('old'); INSERT INTO page_tags (page_id, tag_id) VALUES (1, 1)");
  // Mode "add" keeps what is there: page 1 ends with café and old, page 2 with café only, hence
  // the counts 2 and 1 below.
  expect_redirect_to_pages(browser_->post(
      "/pages/bulk", {{"ids", "1"}, {"ids", "2"}, {"action", "retag"}, {"bulk_tags", "Café"}, {"tag_mode", "add"}}));

  HttpReply r = browser_->get("/tags");
  EXPECT_THAT(r.body, HasSubstr(R"(<h1>tags</h1><ul><li><a href="/tags/café">café</a> (2)</li><li><a href="/tags/old">old</a> (1)</li></ul>)"));
  // %C3%A9 is the UTF-8 form of é, so the encoded path must find the tag stored as café.
  r = browser_->get("/tags/caf%C3%A9");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<h1>tag: café</h1><p>2 page(s)</p><ul><li>Page 2 <a href=\"/tags/café\">[café]</a> "));
  EXPECT_THAT(r.body, HasSubstr(R"(<li>Page 1 <a href="/tags/café">[café]</a> <a href="/tags/old">[old]</a> )"));

  // Mode "replace" takes café and old off page 1. Café stays through page 2 with a count of 1,
  // while old has no page left and leaves the list.
  expect_redirect_to_pages(browser_->post(
      "/pages/bulk", {{"ids", "1"}, {"action", "retag"}, {"bulk_tags", "new"}, {"tag_mode", "replace"}}));
  r = browser_->get("/tags");
  EXPECT_THAT(r.body, HasSubstr(R"(<li><a href="/tags/café">café</a> (1)</li><li><a href="/tags/new">new</a> (1)</li></ul>)"));
  EXPECT_THAT(r.body, Not(HasSubstr("/tags/old")));
}

TEST_F(PagesE2E, ErrorAnswers) {
  seed_pages(1);
  struct Case { std::string method, target; Form form; int status; };
  // The cases run in order against one database holding only page 1. In the first, the malformed
  // "x1" refuses the whole request, valid id 1 included.
  const Case cases[] = {
      {"POST", "/pages/bulk", {{"ids", "1"}, {"ids", "x1"}, {"action", "delete"}, {"confirmed", "1"}}, 400},
      {"GET", "/edit/999", {}, 404},
      {"GET", "/delete/999", {}, 404},
      {"GET", "/tags/nothing", {}, 200},
      // Linking tags to a page that is not there fails the whole change: the front end's 502 for
      // the edit form, the page list with a message for a bulk retag.
      {"POST", "/edit/999", {{"title", "x"}, {"tags", "t"}}, 502},
      {"POST", "/pages/bulk", {{"ids", "1"}, {"ids", "999"}, {"action", "retag"}, {"bulk_tags", "t"}}, 409},
  };
  for (const auto& c : cases) {
    const HttpReply r = c.method == "GET" ? browser_->get(c.target) : browser_->post(c.target, c.form);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
  }
  // Sent again to read the message; the refused attempt in the table stored nothing, so the answer
  // is the same.
  EXPECT_THAT(browser_->post("/pages/bulk", {{"ids", "1"}, {"ids", "999"}, {"action", "retag"}, {"bulk_tags", "t"}}).body, HasSubstr("<p class=\"success\">Some of the selected pages no longer exist, so no page was retagged.</p>"));
  EXPECT_THAT(browser_->get("/tags/nothing").body, HasSubstr("<p>0 page(s)</p><ul></ul>"));
  EXPECT_THAT(browser_->get("/tags").body, HasSubstr("No tags yet."));  // page 1 was not retagged

  // Without the token nothing runs.
  const HttpReply r = http_post(program_->port(), "/delete/1", "", "_csrf=" + browser_->token());
  EXPECT_EQ(r.status, 403);
  // The status alone would not show that the page survived. A count of 1 does, and it also proves
  // that the bulk delete with "x1" removed nothing.
  EXPECT_THAT(browser_->get("/pages").body, HasSubstr("<h1>indexed pages (1)</h1>"));
}

}  // namespace
}  // namespace bracken::testing
