// The kept copy (the reading view) and what the pages show of link health: the search's is:
// terms, the list of pages with a problem, "check now" and taking a moved page's new address.
// The states are written as the link checker writes them (library/link_check.hpp).
#include "web/read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "library/link_check.hpp"
#include "store/pages.hpp"
#include "store/store.hpp"
#include "store/tags.hpp"
#include "support/handler_test.hpp"
#include "web/dispatch.hpp"
#include "web/pages.hpp"
#include "web/respond.hpp"
#include "web/search.hpp"

namespace bracken::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Calls the web handlers directly, or through dispatch_request where routing and the form token
// matter, and matches pieces of the HTML they return. A test first saves pages, then writes link
// states straight into link_health, so it picks a state without running a check. Both helpers
// commit, since the handlers read the store for themselves afterwards. Fixed timestamps in those
// rows let the expected markup be written out in full. The later tests post the health actions and
// read the row back to see what was queued or changed.
class ReadTest : public testing::HandlerTest {
 protected:
  // Saves the page, its tags and a fixed save time in one commit and returns the id that the paths
  // and expected links are built from. The time has to be set after the tagging, or the "saved
  // 2026-03-04T05:06:07" line could not be matched as exact text.
  static std::int64_t page(const std::string& url, const std::string& title, const std::string& body,
                           const std::string& tags = "", const std::string& note = "") {
    auto conn = store::get_db();
    const auto id = store::upsert_page(conn.get(), {url, title, body, note, "", "", std::nullopt});
    store::_set_page_tags(id, tags, &conn.get());
    conn->run("UPDATE pages SET last_modified = '2026-03-04T05:06:07' WHERE id = ?", id);  // tags stamp now
    conn->commit();
    return id;
  }
  // OR REPLACE lets a test call this again for the same page, so one page can be taken through
  // several states. An omitted moved, failures or detail goes back to its default instead of
  // keeping the earlier value.
  static void health(std::int64_t id, const std::string& state, const std::string& moved = "", int failures = 0,
                     const std::string& detail = "") {
    auto conn = store::get_db();
    conn->run("INSERT OR REPLACE INTO link_health (page_id, state, checked_at, moved_to, failures, detail, due_at) "
              "VALUES (?, ?, '2026-05-06T07:08:09', ?, ?, ?, '2026-06-05T07:08:09')",
              id, state, moved, failures, detail);
    conn->commit();
  }
  // Puts the same token in the cookie and in the form, which is what makes the post acceptable. A
  // test that wants a refusal takes one half away.
  static Request post(std::string path) {
    Request r;
    r.method = "POST";
    r.path = std::move(path);
    r.cookies["_csrf"] = "tok";
    r.body.add("_csrf", "tok");
    return r;
  }
};

// The title, body, tag, note, link address, link label and msg carry different markup, so a
// failing match tells which of them was not escaped.
TEST_F(ReadTest, ReadingViewShowsTheKeptCopyAndEscapesHostileText) {
  const auto id = page("https://a.example/x", R"(<script>alert("t")</script> & co)",
                       "First line <b>bold</b> & <img src=x onerror=alert(1)>\nSecond 'line'", "a<b>, solar",
                       "note <i>me</i>");
  {
    // page() takes no links, so one is added by hand. Its address holds a quote and a closing
    // bracket, which would end the href attribute early if the quote were left as it is.
    auto conn = store::get_db();
    conn->run("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", id, "https://a.example/y\"><script>",
              "<svg onload=x>");
    conn->commit();
  }
  // msg arrives as a query field, so its text is as foreign as the page's own and must be escaped
  // too.
  const Response r = handle_read(id, FormFields{{"msg", "<b>done</b>"}});
  ASSERT_EQ(r.status, 200);
  const std::string& b = r.body;
  EXPECT_THAT(b, HasSubstr(R"(<h1>&lt;script&gt;alert(&quot;t&quot;)&lt;/script&gt; &amp; co</h1>)"));
  EXPECT_THAT(b, HasSubstr(R"(<p class="success">&lt;b&gt;done&lt;/b&gt;</p>)"));
  EXPECT_THAT(b, HasSubstr(R"(<p class="meta">saved 2026-03-04T05:06:07 · <a href="https://a.example/x" rel="noreferrer noopener">https://a.example/x</a></p>)"));
  // The text in paragraphs, one per line.
  EXPECT_THAT(b, HasSubstr("<section class=\"text\"><p>First line &lt;b&gt;bold&lt;/b&gt; &amp; &lt;img src=x "
                           "onerror=alert(1)&gt;</p><p>Second &#x27;line&#x27;</p></section>"));
  EXPECT_THAT(b, HasSubstr(R"(<p class="note">Note: <em>note &lt;i&gt;me&lt;/i&gt;</em></p>)"));
  // The tag appears twice, in the path and as the link text, and has to be escaped in both.
  EXPECT_THAT(b, HasSubstr(R"(<a href="/tags/a&lt;b&gt;">[a&lt;b&gt;]</a> <a href="/tags/solar">[solar]</a>)"));
  EXPECT_THAT(b, HasSubstr(R"(<li><a href="https://a.example/y&quot;&gt;&lt;script&gt;" rel="noreferrer noopener">&lt;svg onload=x&gt;</a>)"));
  EXPECT_THAT(b, HasSubstr("Not checked yet."));
  // Nothing from the page reaches the markup unescaped, and the view needs no script.
  for (const char* raw : {"<script>alert", "<b>bold", "<img", "<i>me", "<svg", "<b>done"})
    EXPECT_THAT(b, Not(HasSubstr(raw))) << raw;
  // Wider than the loop above: a script element coming from the page's surrounding layout would
  // fail here as well.
  EXPECT_THAT(b, Not(HasSubstr("<script")));

  // Only one page was saved, so id + 1 belongs to none.
  EXPECT_EQ(handle_read(id + 1, {}).status, 404);
  // The calls above go straight to the handler; this one shows that the path is routed to it. No
  // token is set, as reading needs none.
  EXPECT_EQ(dispatch_request([&] {
              Request g;
              g.path = "/read/" + std::to_string(id);
              return g;
            }()).status,
            200);
}

// Lines are trimmed and empty ones dropped: "a", "", "  b  " and the empty end give two
// paragraphs.
TEST(TextParagraphs, LinesAndLongLinesCutAfterASentence) {
  EXPECT_EQ(_text_paragraphs("a\n\n  b  \n"), "<p>a</p><p>b</p>");
  // The first full stop comes just after PARAGRAPH_CHARS characters, so the cut falls behind it.
  // The one in "Next one." does not cut again, which shows that a sentence end alone is not
  // enough.
  const std::string sentence(PARAGRAPH_CHARS, 'x');
  EXPECT_EQ(_text_paragraphs(sentence + ". Next one. And <more>"),
            "<p>" + sentence + ".</p><p>Next one. And &lt;more&gt;</p>");
  EXPECT_EQ(_text_paragraphs(sentence + "y"), "<p>" + sentence + "y</p>");  // no sentence end: one paragraph
}

// The last case is the one between states: a page still "fine" with one failure is told as 1 of 3
// failed checks, while the unreachable row carries 3. Details and the new address hold characters
// that must come out escaped.
TEST_F(ReadTest, EachStateIsToldWithItsButtons) {
  const auto id = page("https://a.example/x", "X", "text");
  struct Case {
    std::string state, moved;
    int failures;
    std::string detail, shown;
  } cases[] = {
      {"fine", "", 0, "", "Fine: the page answers with the text kept here. <small>(checked 2026-05-06T07:08:09 UTC)</small>"},
      {"moved", "https://b.example/new?a=1&b=2", 0, "",
       R"(Moved: the address now leads for good to <a href="https://b.example/new?a=1&amp;b=2" rel="noreferrer noopener">https://b.example/new?a=1&amp;b=2</a>.)"},
      {"gone", "", 0, "404 <Not Found>", "Gone: the site says the page is no longer there (404 &lt;Not Found&gt;)."},
      {"unreachable", "", 3, "timed out", "Unreachable: the site did not answer on 3 checks on separate days (timed out)."},
      {"changed", "", 0, "12% of the kept text is still there",
       "Changed: the page now says something else (12% of the kept text is still there); below is the copy kept here."},
      {"fine", "", 1, "reset", "The last check failed (reset): 1 of 3 failed checks on separate days"},
  };
  for (const auto& c : cases) {
    // Overwrites the row of the case before, so the page and its id stay the same throughout.
    health(id, c.state, c.moved, c.failures, c.detail);
    const std::string b = handle_read(id, {}).body;
    EXPECT_THAT(b, HasSubstr(c.shown)) << c.state;
    EXPECT_THAT(b, HasSubstr(R"(<form method="post" action="/health/check/)" + std::to_string(id) + "\""));
    // Compares two truth values, so it fails both when a moved page lacks the move button and when
    // a page in another state offers it.
    EXPECT_EQ(b.find("/health/move/") != std::string::npos, c.state == "moved") << c.state;
  }
}

// There is one page for each state and one without a health row. Titles are compared as sets, so
// ranking plays no part. Both "gone" and "unreachable" answer to is:dead.
TEST_F(ReadTest, IsTermsFindExactlyThoseStatesAndCombine) {
  const auto fine = page("https://a.example/fine", "Fine solar", "solar garden");
  const auto gone = page("https://a.example/gone", "Gone solar", "solar garden", "energy");
  const auto lost = page("https://a.example/lost", "Lost solar", "solar garden");
  const auto moved = page("https://a.example/moved", "Moved solar", "solar garden", "energy");
  const auto changed = page("https://a.example/changed", "Changed wind", "wind garden");
  page("https://a.example/never", "Never solar", "solar garden");
  health(fine, "fine");
  health(gone, "gone");
  health(lost, "unreachable", "", 3);
  health(moved, "moved", "https://b.example/");
  health(changed, "changed");
  {
    // A friend's page never counts as checked.
    auto conn = store::get_db();
    // The friend's page has "solar" in its title and no "garden" anywhere. That is why "solar
    // -is:dead" finds it, having no state to exclude, while the "garden" query leaves it out for
    // its words.
    conn->run("INSERT INTO subscriptions (dest_hash, name) VALUES (?, 'friend')", std::string(32, 'b'));
    // subscription_id 1 is the row inserted just above, which holds only while the table starts
    // out empty.
    conn->run("INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, 'https://f.example/', 'Friend solar')");
    conn->commit();
  }
  using S = std::set<std::string>;
  struct Case {
    std::string q;
    S titles;
  } cases[] = {
      {"is:dead", {"Gone solar", "Lost solar"}},
      {"is:moved", {"Moved solar"}},
      {"is:changed", {"Changed wind"}},
      {"solar is:dead", {"Gone solar", "Lost solar"}},
      {"wind is:dead", {}},
      {"is:dead tag:energy", {"Gone solar"}},
      {"is:dead OR is:moved", {}},  // every term must hold: no page is both
      {"solar -is:dead", {"Fine solar", "Moved solar", "Never solar", "Friend solar"}},
      {"garden -is:dead -is:moved -is:changed", {"Fine solar", "Never solar"}},
  };
  // (No page here has links: every title found is a result's.)
  for (const auto& c : cases) EXPECT_EQ(testing::titles_found(c.q), c.titles) << c.q;
  // Each result leads to its kept copy, with its state beside it.
  const std::string html = handle_search({{"q", "is:dead"}}).body;
  EXPECT_THAT(html, HasSubstr(R"(<div class="kept"><a href="/read/)" + std::to_string(gone) +
                              R"(">kept copy</a> <span class="health health-gone">gone</span></div>)"));
  // is:dead covers two states, so the label beside the result has to name the actual one.
  EXPECT_THAT(html, HasSubstr(R"(<span class="health health-unreachable">unreachable</span>)"));
  EXPECT_THAT(handle_search({{"q", "is:moved"}}).body, Not(HasSubstr("Friend solar")));
}

TEST_F(ReadTest, PageListShowsOnlyProblemsOnAsk) {
  const auto fine = page("https://a.example/fine", "Fine one", "x");
  const auto gone = page("https://a.example/gone", "Gone one", "x");
  const auto changed = page("https://a.example/changed", "Changed one", "x");
  page("https://a.example/never", "Never one", "x");
  health(fine, "fine");
  health(gone, "gone");
  health(changed, "changed");
  const std::string all = handle_pages({}).body;
  // The plain list counts the page that was never checked too: three with a state and one without
  // make 4.
  EXPECT_THAT(all, HasSubstr("<h1>indexed pages (4)</h1>"));
  EXPECT_THAT(all, HasSubstr(R"(<a href="/read/)" + std::to_string(gone) +
                             R"(">read</a> <span class="health health-gone">gone</span></li>)"));
  // The list item closes right after the link, so this also proves that a fine page gets no state
  // label.
  EXPECT_THAT(all, HasSubstr(R"(<a href="/read/)" + std::to_string(fine) + R"(">read</a></li>)"));
  EXPECT_THAT(all, HasSubstr(R"(<a href="/pages?problems=1">only pages with a problem</a>)"));

  // Queues a check for a page that has no problem. It must show up in the waiting count below
  // without bringing that page into the list, which stays at 2.
  library::request_check(fine);
  const std::string problems = handle_pages({{"problems", "1"}}).body;
  EXPECT_THAT(problems, HasSubstr("<h1>pages with a problem (2)</h1>"));
  EXPECT_THAT(problems, HasSubstr("1 check(s) waiting in the background."));
  EXPECT_THAT(problems, HasSubstr(R"(<form method="post" action="/health/check-all">)"));
  EXPECT_THAT(problems, HasSubstr("> Gone one</label>"));
  EXPECT_THAT(problems, HasSubstr("> Changed one</label>"));
  EXPECT_THAT(problems, Not(HasSubstr("> Fine one</label>")));
  EXPECT_THAT(problems, Not(HasSubstr("> Never one</label>")));
}

// The action only marks the page as wanting a check and redirects. The flag is therefore what the
// test reads, not a result.
TEST_F(ReadTest, CheckNowIsAPostWithTheTokenAndAnswersAtOnce) {
  const auto id = page("https://a.example/p", "P", "x");
  const std::string path = "/health/check/" + std::to_string(id);
  Request forged = post(path);
  // The cookie stays and only the form's token goes, as in a post sent from another site.
  forged.body = FormFields{};
  EXPECT_EQ(dispatch_request(forged).status, 403);
  // The page had no health row before, so finding none now shows that the refused post queued
  // nothing.
  EXPECT_FALSE(library::page_health(id));
  Request as_get = post(path);
  as_get.method = "GET";
  // The token is present here; the method alone makes the path unknown.
  EXPECT_EQ(dispatch_request(as_get).status, 404);

  Response r = dispatch_request(post(path));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(*r.headers.get("Location"), "/read/" + std::to_string(id));
  EXPECT_TRUE(library::page_health(id)->requested);
  EXPECT_THAT(handle_read(id, {}).body, HasSubstr("A check is on its way."));
  // No page has this id, so the answer is 404 and not a redirect to a page that cannot be shown.
  EXPECT_EQ(dispatch_request(post("/health/check/" + std::to_string(id + 9))).status, 404);

  // Saved only after the first check was asked for, so its flag can come from nothing but
  // check-all.
  const auto other = page("https://a.example/q", "Q", "x");
  r = dispatch_request(post("/health/check-all"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(*r.headers.get("Location"), "/pages?problems=1");
  EXPECT_TRUE(library::page_health(other)->requested);
}

TEST_F(ReadTest, TakingTheNewAddressIsTheUsersChoiceOnly) {
  const auto id = page("https://a.example/old", "Old", "kept text");
  const auto taken = page("https://b.example/taken", "Taken", "x");
  const auto move = [&](std::int64_t page_id) {
    return dispatch_request(post("/health/move/" + std::to_string(page_id)));
  };
  // Opens a connection of its own on each call and so sees what the handler committed. A missing
  // row reads as "", which matches none of the expected addresses.
  const auto url_of = [](std::int64_t page_id) {
    auto conn = store::get_db();
    return conn->query_one<std::string>("SELECT url FROM pages WHERE id = ?", page_id).value_or("");
  };
  // Not moved: nothing changes.
  health(id, "gone");
  // A refusal for want of a move redirects just as a success does, so the status proves nothing
  // and the address has to be compared.
  EXPECT_EQ(move(id).status, 302);
  EXPECT_EQ(url_of(id), "https://a.example/old");
  // Moved onto an address saved already: said, nothing changes.
  health(id, "moved", "https://b.example/taken");
  Response r = move(id);
  // Taking an address that another page holds would leave two pages with one address, so both rows
  // are checked to be as they were.
  EXPECT_EQ(r.status, 409);
  EXPECT_THAT(r.body, HasSubstr("Another saved page has that address already: https://b.example/taken"));
  EXPECT_EQ(url_of(id), "https://a.example/old");
  EXPECT_EQ(url_of(taken), "https://b.example/taken");
  // Moved: the page takes the new address, keeps its text, and is checked there next.
  health(id, "moved", "https://c.example/new");
  r = move(id);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(url_of(id), "https://c.example/new");
  const auto h = library::page_health(id);
  // The old state was about the old address. It is dropped along with the move, and a check of the
  // new one is queued.
  EXPECT_EQ(h->state, library::Health::unchecked);
  EXPECT_TRUE(h->requested);
  EXPECT_THAT(handle_read(id, {}).body, HasSubstr("kept text"));
}

}  // namespace
}  // namespace bracken::web
