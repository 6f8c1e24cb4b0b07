/*
 * Drives the search page from stored rows to finished HTML: fixture helpers insert pages, links,
 * subscriptions and remote pages, handle_search renders the answer, and the checks look for exact
 * fragments of markup in it. The query sanitiser is also tested by itself in a table, and its
 * output later serves as the yardstick for queries without special syntax. SearchTest starts each
 * test with an initialised store, and SyntaxTest adds four tagged and dated pages on top. The
 * helpers commit before they return, so rows are in place when the handler reads. Many
 * expectations hang on the order of insertion, since it settles ties, limits and duplicates.
 */
#include "web/search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fetch/resolver.hpp"
#include "store/store.hpp"
#include "web/dispatch.hpp"
#include "web/pages.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "web/templates.hpp"
#include "store/tags.hpp"

namespace bracken::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


// Counts occurrences that don't overlap, since each search resumes after the whole of the last
// match: "aa" is found twice in "aaaa". The part must not be empty, because the search would then
// stay at the same position and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Pins the exact MATCH text made from what a user types. Kept words are quoted one by one and set
// side by side, which FTS5 reads as "all of them", and a star after the last makes it a prefix.
// The star belongs to the last word typed, not the last one kept: "history of the" ends in a
// dropped word, so "history" must match whole.
TEST(SanitizeFtsQuery, Table) {
  struct Case { std::string query, match; };
  // Removed characters close the gap instead of splitting the word, so "me+you" becomes "meyou"
  // and "title:solar" becomes "titlesolar". Queries with a NUL are built with an explicit length,
  // as the constructor from a plain literal would stop at the first NUL. The literal before "b" is
  // cut in two because b is a hex digit and would otherwise be read as part of the \xA0 escape.
  const Case cases[] = {
      {"", R"("")"},
      {" \t\n", R"("")"},
      {"history of the", R"("history")"},            // the last word is a stopword: no prefix token
      {"solar punk", R"("solar" "punk"*)"},
      {"AND", R"("")"},
      {"the of a is", R"("")"},                       // only stopwords: the empty phrase
      {"and Or not NEAR near x", R"("x"*)"},          // operators in any case, stopwords
      {"Solar THE Punk", R"("Solar" "Punk"*)"},       // kept words keep their case
      {R"("quoted phrase")", R"("quoted" "phrase"*)"},
      {"don't (stop) me+you", R"("dont" "stop" "meyou"*)"},
      {"title:solar -x ^y ~z", R"("titlesolar" "x" "y" "z"*)"},
      {"solar ---", R"("solar")"},                    // the last word only removed characters
      {"solar ***", R"("solar")"},
      {"python 3.11", R"("python" "3.11"*)"},         // the prefix token quoted: any character goes
      {"node.js", R"("node.js"*)"},
      {"user@example.com a/b", R"("user@example.com" "a/b"*)"},
      {"{x} [y] #z", R"("{x}" "[y]" "#z"*)"},
      {"a\xC2\xA0"
       "b",
       R"("b"*)"},                                    // split at a no-break space
      {"Solar\xE3\x80\x80Punk", R"("Solar" "Punk"*)"},  // and at an ideographic space
      {"\xC4\xB0stanbul caf\xC3\xA9", "\"\xC4\xB0stanbul\" \"caf\xC3\xA9\"*"},
      {std::string("x\0y z\0", 6), R"("xy" "z"*)"},  // a NUL would end the expression inside a phrase
      {std::string("\0", 1), R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(_sanitize_fts_query(c.query), c.match) << c.query;
}

// GoogleTest builds a new fixture object for each test, so each has its own home_ and its own call
// of init_db. Expected texts such as "0 pages indexed" depend on no rows being left over from
// another test.
class SearchTest : public ::testing::Test {
 protected:
  // Has to run before any helper, as they insert into tables they expect to exist. A derived
  // fixture that overrides this must call it first.
  void SetUp() override { store::init_db(); }

  // Writes the row with plain SQL, so the URL is stored exactly as given and a test can plant a
  // javascript: address or odd letter case. Nothing here writes to pages_fts, yet searches are
  // expected to find the page: the tests count on the insert alone to bring it into the full-text
  // index. Returns the new row's id, for links and tags.
  static long long add_page(const std::string& url, const std::string& title, const std::string& body = "text",
                            const std::string& note = "", const std::string& summary = "", const std::string& tags = "") {
    auto conn = store::get_db();
    conn->run("INSERT INTO pages (url, title, body, note, summary) VALUES (?, ?, ?, ?, ?)", url, title, body, note,
              summary);
    // SQLite keeps this id per connection, so it is read on the connection that made the insert
    // and before anything else is inserted.
    const long long id = conn->last_insert_rowid();
    conn->commit();
    // The call is given only the id, not this connection, so the page is committed first; a second
    // connection would neither see the uncommitted row nor get the write lock.
    if (!tags.empty()) store::_set_page_tags(id, tags);
    return id;
  }
  // The page given here is the one the link was found on, and its title is what the results show
  // after "from". The order of calls matters to the tests: of two links with one URL the first
  // stored is shown, and the limit also keeps the first stored.
  static void add_link(long long page_id, const std::string& url, const std::string& label) {
    auto conn = store::get_db();
    conn->run("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", page_id, url, label);
    conn->commit();
  }
  // An empty name is allowed, and its results are then headed "from unknown".
  static long long add_subscription(const std::string& hash, const std::string& name) {
    auto conn = store::get_db();
    conn->run("INSERT INTO subscriptions (dest_hash, name) VALUES (?, ?)", hash, name);
    const long long id = conn->last_insert_rowid();
    conn->commit();
    return id;
  }
  // Stores the URL uncleaned, as another instance might have sent it, and leaves the tags column
  // unset; a test that needs remote tags inserts its rows itself.
  static void add_remote(long long sub, const std::string& url, const std::string& title, const std::string& note = "") {
    auto conn = store::get_db();
    conn->run("INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (?, ?, ?, ?)", sub, url, title, note);
    conn->commit();
  }

  // Calls the handler directly, without a server. An empty argument is left out of the form
  // altogether instead of being sent as an empty field, so the default p asks for the first page;
  // a query of blanks is still sent. The status check runs for every search made here, including
  // those where the page reports an error, so 200 is expected there too. It is an EXPECT because
  // ASSERT macros return void and can't be used in a function that returns a string.
  static std::string search(const std::string& q, const std::string& p = "") {
    FormFields query;
    if (!q.empty()) query.add("q", q);
    if (!p.empty()) query.add("p", p);
    const Response r = handle_search(query);
    EXPECT_EQ(r.status, 200);
    return r.body;
  }

  // As a member it is constructed before SetUp runs and destroyed after the test has ended, so it
  // is in place for the whole life of the store.
  testing::ScopedHome home_;
};

// The form as it looks with no query, value="" included. Tests join it directly to the markup that
// follows, which also pins that nothing stands between the two. It is turned into a std::string
// there because a string_view can't be added to a string with +.
constexpr std::string_view FORM =
    R"(<form method="get" action="/"><input name="q" value="" placeholder="search your index" size="40"> <button type="submit">search</button></form>)";

// Walks through three states: no query and no pages gives the welcome text, a query on an empty
// index gives "No results", and a blank query with a page stored gives neither, just the form and
// the count.
TEST_F(SearchTest, WelcomeOnlyWithoutQueryAndPages) {
  std::string html = search("");
  EXPECT_THAT(html, HasSubstr(std::string(FORM) + R"(<p class="meta">0 pages indexed · <a href="/add">+ add url</a></p><section style="margin-top:1.5rem;max-width:40em"><p>Your index is empty.</p>)"));
  EXPECT_THAT(html, HasSubstr(R"(or <a href="/subscriptions">subscribe to another instance</a>.</p></section>)"));

  html = search("anything");  // a query on an empty index
  EXPECT_THAT(html, HasSubstr(R"(0 pages indexed · <a href="/add">+ add url</a></p><p>No results in your index.</p>)"));
  EXPECT_THAT(html, Not(HasSubstr("Your index is empty.")));

  add_page("https://a.example/", "A");
  html = search("   ");  // blank: no query
  EXPECT_THAT(html, HasSubstr(std::string(FORM) + R"(<p class="meta">1 pages indexed · <a href="/add">+ add url</a></p>)"));
  EXPECT_THAT(html, Not(HasSubstr("Your index is empty.")));
  EXPECT_THAT(html, Not(HasSubstr("No results")));
  EXPECT_THAT(html, Not(HasSubstr("pagination")));
}

// The query comes back trimmed in the input box, and the tags "Mesh, diy" come back in lower case
// and sorted. The second page has no summary, note or tags, and its entry must close right after
// the URL, with no empty elements for them.
TEST_F(SearchTest, ResultEntryWithSummaryNoteAndTags) {
  add_page("https://a.example/solar", "Solar kit", "about solar power", "for the roof", "A summary", "Mesh, diy");
  add_page("https://b.example/solar", "Bare solar");
  const std::string html = search("  solar ");
  EXPECT_THAT(html, HasSubstr(R"(<input name="q" value="solar" placeholder)"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="result"><a href="https://a.example/solar" rel="noreferrer noopener">Solar kit</a><br><small>https://a.example/solar</small>)"
      R"(<br>A summary<div class="note"><em>for the roof</em></div>)"
      R"(<div class="tags"><a href="/tags/diy" class="tag">[diy]</a> <a href="/tags/mesh" class="tag">[mesh]</a></div></div>)"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="result"><a href="https://b.example/solar" rel="noreferrer noopener">Bare solar</a><br><small>https://b.example/solar</small></div>)"));
}

// The pages have equal word counts column by column, so BM25's allowance for text length cancels
// out and the weights alone decide. They are saved from the lowest expected rank to the highest,
// so an order taken from saving would fail the checks.
TEST_F(SearchTest, RankingFollowsColumnWeights) {
  // The same word once in one column of each page; the other columns hold neutral words.
  add_page("https://body.example/x", "alpha", "zebra beta gamma", "delta");
  add_page("https://note.example/x", "alpha", "beta gamma omega", "zebra");
  add_page("https://zebra.example/x", "alpha", "beta gamma omega", "delta");
  add_page("https://title.example/x", "zebra", "beta gamma omega", "delta");
  const std::string html = search("zebra");
  const auto at = [&](const std::string& host) { return html.find(R"(<a href="https://)" + host); };
  EXPECT_LT(at("title.example"), at("zebra.example"));  // title 10 beats url 5
  EXPECT_LT(at("zebra.example"), at("note.example"));   // url 5 beats note 3
  EXPECT_LT(at("note.example"), at("body.example"));    // note 3 beats body 1
  // find gives npos, the largest value, for a missing host, which would satisfy the "less than"
  // check above. Once the last host is known to be present, that chain of strict comparisons
  // proves the other three present as well.
  EXPECT_NE(at("body.example"), std::string::npos);

  store::set_setting("semantic_search", "1");  // nothing to fuse with yet: the same ranking
  EXPECT_EQ(search("zebra"), html);
}

// Fifteen matches make a full page of ten and a second one of five. The link to the neighbouring
// page is dropped at either end.
TEST_F(SearchTest, PagingByTen) {
  for (int i = 1; i <= 15; ++i) add_page("https://w.example/" + std::to_string(i), "widget " + std::to_string(i));
  const std::string result = R"(<div class="result">)";

  std::string html = search("widget");
  EXPECT_EQ(count_of(html, result), 10u);
  EXPECT_THAT(html, HasSubstr(R"(<p class="pagination">page 1 of 2 | <a href="/?q=widget&p=2">next &raquo;</a></p>)"));

  html = search("widget", "2");
  EXPECT_EQ(count_of(html, result), 5u);
  EXPECT_THAT(html, HasSubstr(R"(<p class="pagination"><a href="/?q=widget&p=1">&laquo; prev</a> | page 2 of 2</p>)"));

  // A page past the end is answered, not refused or moved back to the last one: the previous link
  // goes to 5 - 1 = 4, although there are only 2 pages.
  html = search("widget", "5");
  EXPECT_EQ(count_of(html, result), 0u);
  EXPECT_THAT(html, HasSubstr(R"(<p>No results in your index.</p><p class="pagination"><a href="/?q=widget&p=4">&laquo; prev</a> | page 5 of 2</p>)"));

  // Multiplying this number by the page size would overflow a 64-bit integer, so an offset can't
  // be computed from it unchecked. The expected answer is the one for any page past the end.
  html = search("widget", "9223372036854775807");  // the last page number there is
  EXPECT_THAT(html, HasSubstr("No results in your index."));

  // Characters that would change the query on the way back are percent-encoded in the link.
  for (int i = 1; i <= 11; ++i) add_page("https://c.example/" + std::to_string(i), "csharp a b " + std::to_string(i));
  // Eleven matches are needed for a next link to appear at all. The query in that link passes
  // through two encodings: # + % and & are percent-encoded, as they would end or alter the
  // parameter, and then quotes and angle brackets are escaped for HTML. Spaces stay as they are.
  html = search("c#+% a&b \"csharp\" <b> csharp");
  EXPECT_THAT(html, HasSubstr(R"(<a href="/?q=c%23%2B%25 a%26b &quot;csharp&quot; &lt;b&gt; csharp&p=2">next &raquo;</a>)"));
}

// Ten pages of ten use up the limit of 100, so the pager says "of 10" and page 11 is empty
// although 105 rows match.
TEST_F(SearchTest, EqualScoresKeepTheOrderOfSavingWithinTheLimit) {
  // 105 pages that score alike: the ranking holds the first 100 saved, in the order saved.
  for (int i = 1; i <= 105; ++i) add_page("https://t.example/" + std::to_string(i), "gadget", "same words");
  // Returns the numbers at the end of the result URLs, in page order, along with the HTML. The
  // prefix searched for is 27 characters long, 9 for the start of the tag and 18 for the address,
  // so the number begins at offset 27; stoll stops at the closing quote. A changed host name needs
  // a changed offset.
  const auto shown = [&](const std::string& p) {
    const std::string html = search("gadget", p);
    std::vector<long long> order;
    for (auto at = html.find(R"(<a href="https://t.example/)"); at != std::string::npos;
         at = html.find(R"(<a href="https://t.example/)", at + 1))
      order.push_back(std::stoll(html.substr(at + 27)));
    return std::make_pair(order, html);
  };
  const auto [first, html] = shown("1");
  EXPECT_EQ(first, std::vector<long long>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_THAT(html, HasSubstr("page 1 of 10"));
  EXPECT_EQ(shown("10").first, std::vector<long long>({91, 92, 93, 94, 95, 96, 97, 98, 99, 100}));
  EXPECT_TRUE(shown("11").first.empty());
}

// Six links are stored and three shown. "CAT" is looked for anywhere in the label regardless of
// case, which rules out only "Dog". Of the other five, one leads to a page already among the
// results and one repeats a URL listed before it.
TEST_F(SearchTest, TrustedSiteLinks) {
  const long long cats = add_page("https://cats.example/", "Cats & dogs", "all about cats");
  const long long other = add_page("https://other.example/", "Other page", "nothing");
  add_link(cats, "https://docs.example/concat", "How to Concatenate");          // inside a longer word
  add_link(cats, "https://cats.example/", "Cats home");                          // a result on this page
  add_link(other, "https://docs.example/concat", "Concatenate again");          // the same URL again
  add_link(other, "javascript:alert(1)", "cat <script>");                        // not http(s): no link
  add_link(other, "HTTP://Shout.Example/Cat", "CAT shout");                      // cleaned before shown
  add_link(other, "https://dog.example/", "Dog");                                // no word in the label
  const std::string html = search("CAT");
  EXPECT_THAT(html, HasSubstr(R"(<details class="trusted"><summary>from your trusted sites (3)</summary><ul>)"
      R"(<li><a href="https://docs.example/concat" rel="noreferrer noopener">How to Concatenate</a> <small>— from Cats &amp; dogs</small></li>)"
      R"(<li>cat &lt;script&gt; <small>— from Other page</small></li>)"
      R"(<li><a href="https://shout.example/Cat" rel="noreferrer noopener">CAT shout</a> <small>— from Other page</small></li>)"
      R"(</ul></details>)"));

  // Every word counts, stopwords too; no query words in any label: no section.
  EXPECT_THAT(search("xyz dog"), HasSubstr("from your trusted sites (1)"));
  // One matching word is enough for a link, unlike for a page: "dog" alone found the link above,
  // though no label holds "xyz". With "xyz" by itself nothing is left and the heading goes too.
  EXPECT_THAT(search("xyz"), Not(HasSubstr("trusted")));

  // At most 20, the first stored.
  for (int i = 0; i < 25; ++i) add_link(other, "https://many.example/" + std::to_string(i), "zz " + std::to_string(i));
  const std::string many = search("zz");
  EXPECT_THAT(many, HasSubstr("from your trusted sites (20)"));
  // Numbering starts at 0, so the twentieth link is 19. The closing quote in the expected text
  // marks the end of the number.
  EXPECT_THAT(many, HasSubstr("https://many.example/19\""));
  EXPECT_THAT(many, Not(HasSubstr("https://many.example/20\"")));
}

// Counts every name lookup; every name resolves to a public address.
struct CountingResolver : fetch::Resolver {
  // Atomic, so the count holds whichever thread calls resolve.
  std::atomic<int> calls{0};
  std::vector<fetch::ResolvedAddress> resolve(const std::string&, int) override {
    ++calls;
    return {{AF_INET, "93.184.215.14"}};
  }
};

// Renders one local result, 25 link hosts and two remote hosts, and expects that no lookup took
// place. A lookup for each host would make every search wait on the network.
TEST_F(SearchTest, RenderingLooksUpNoName) {
  const auto resolver = std::make_shared<CountingResolver>();
  // set_resolver hands back the resolver used until now. It is put back right after the search and
  // before the checks, so that later tests don't run with the counting one.
  const auto previous = fetch::set_resolver(resolver);
  const long long page = add_page("http://www.local.example/", "Mesh radio", "mesh");
  for (int i = 0; i < 25; ++i) add_link(page, "https://www.l" + std::to_string(i) + ".example/x/", "mesh link");
  const long long sub = add_subscription("h", "Friend");
  add_remote(sub, "http://WWW.Remote.example/1", "mesh remote");
  add_remote(sub, "https://www.remote.example:443/2?utm_source=x", "mesh remote two");

  const std::string html = search("mesh");
  fetch::set_resolver(previous);
  EXPECT_EQ(resolver->calls, 0);
  // Cleaned all the same, the "www." kept as stored.
  EXPECT_THAT(html, HasSubstr(R"(<li><a href="https://www.l0.example/x" rel="noreferrer noopener">mesh link</a>)"));
  EXPECT_THAT(html, HasSubstr("from your trusted sites (20)"));
  // Cleaning works on the text of the URL alone: http becomes https, the host goes to lower case,
  // and the default port 443 and the utm_source parameter are dropped.
  EXPECT_THAT(html, HasSubstr(R"(<li><a href="https://www.remote.example/1" rel="noreferrer noopener">mesh remote</a> <small>(https://www.remote.example/1)</small></li>)"
      R"(<li><a href="https://www.remote.example/2" rel="noreferrer noopener">mesh remote two</a> <small>(https://www.remote.example/2)</small></li>)"));
  // The URL of a local page is shown as stored, so its http scheme stays, unlike those of trusted
  // links and remote pages.
  EXPECT_THAT(html, HasSubstr(R"(<a href="http://www.local.example/" rel="noreferrer noopener">Mesh radio</a>)"));
}

// The scheme decides whether a result becomes a link, and its letter case doesn't matter.
// Addresses without a scheme stay text as well, since a browser would resolve "a.example/page"
// relative to the search page. The URL is still shown beneath the title in either case.
TEST_F(SearchTest, OnlyHttpAndHttpsResultsAreLinks) {
  struct Case { std::string url; bool link; };
  const Case cases[] = {
      {"https://a.example/", true},
      {"http://a.example/", true},
      {"HTTPS://A.example/", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" javascript:alert(1)", false},
      {"reticulum:0123456789abcdef0123456789abcdef", false},
      {"data:text/html,x", false},
      {"//a.example/", false},
      {"a.example/page", false},
  };
  for (const auto& c : cases) {
    const long long id = add_page(c.url, "Widget page", "widget");
    const std::string html = search("widget");
    const std::string url = web::esc(c.url);
    const std::string expected =
        c.link ? R"(<div class="result"><a href=")" + url + R"(" rel="noreferrer noopener">Widget page</a><br><small>)" + url + "</small></div>"
               : R"(<div class="result">Widget page<br><small>)" + url + "</small></div>";
    EXPECT_THAT(html, HasSubstr(expected)) << c.url;
    // Each case removes its page again, so the next search finds just the one page it added. The
    // titles are all the same and could not tell the cases apart.
    auto conn = store::get_db();
    conn->run("DELETE FROM pages WHERE id = ?", id);
    conn->commit();
  }
}

// Groups are formed by name, not by subscription: two subscriptions share a name and end up under
// one heading with 3 rows. The nameless source was added second but is shown first, so the groups
// don't follow the order of subscribing. The titles grow from one word to seven, and BM25 rates
// the same match higher in a shorter text, which fits the order expected.
TEST_F(SearchTest, RemoteResultsGroupedBySource) {
  const long long alice = add_subscription("a", "Alice");
  const long long nameless = add_subscription("b", "");
  const long long alice2 = add_subscription("c", "Alice");
  add_remote(nameless, "https://r.example/1", "mesh");
  add_remote(alice, "https://r.example/2", "mesh radio", "a <note>");
  add_remote(alice2, "https://r.example/3", "mesh radio node links");
  add_remote(alice, "javascript:alert(1)", "mesh radio node links and more words");
  add_remote(alice, "https://r.example/5", "unrelated");
  const std::string html = search("mesh");
  EXPECT_THAT(html, HasSubstr(R"(<details class="remote" open><summary>from unknown (1)</summary><ul>)"
      R"(<li><a href="https://r.example/1" rel="noreferrer noopener">mesh</a> <small>(https://r.example/1)</small></li></ul></details>)"
      R"(<details class="remote" open><summary>from Alice (3)</summary><ul>)"
      R"(<li><a href="https://r.example/2" rel="noreferrer noopener">mesh radio</a> — <em>a &lt;note&gt;</em> <small>(https://r.example/2)</small></li>)"
      R"(<li><a href="https://r.example/3" rel="noreferrer noopener">mesh radio node links</a> <small>(https://r.example/3)</small></li>)"
      R"(<li>mesh radio node links and more words <small>(javascript:alert(1))</small></li></ul></details>)"));
  EXPECT_THAT(html, HasSubstr("No results in your index."));  // remote rows still show on an empty local result

  // A remote URL that cannot be cleaned (another instance sent a malformed port) is shown as
  // text, unlinked, and the page still answers.
  add_remote(alice, "https://r.example:99999/", "broken mesh");
  EXPECT_THAT(search("broken"), HasSubstr("<li>broken mesh <small>(https://r.example:99999/)</small></li>"));
}

// Puts markup or quotes into each value the page prints. Pages and remote pages must match both
// words of the query, which is why the body and the remote note also hold a "q"; the link needs
// only "evil".
TEST_F(SearchTest, EveryValueIsEscaped) {
  const long long id = add_page("https://x.example/?a=1&b=\"2\"", "<b>T&amp;'</b>", "evil q", "<i>n</i>",
                                "<s>sum</s>", "<tag>, a&b, c#d");
  add_link(id, "https://l.example/?q=\"x\"", "evil <label>");
  const long long sub = add_subscription("h", "<Friend>");
  add_remote(sub, "https://r.example/?x=\"1\"", "evil <remote>", "<n> q");
  const std::string html = search("<q> evil");
  EXPECT_THAT(html, HasSubstr(R"(value="&lt;q&gt; evil")"));
  // The title already contains "&amp;", which must come out as "&amp;amp;": stored text is taken
  // as plain text and escaped once more, so the reader sees the very characters stored. In tag
  // links # is percent-encoded, because a browser would cut the path there.
  EXPECT_THAT(html, HasSubstr(R"(<a href="https://x.example/?a=1&amp;b=&quot;2&quot;" rel="noreferrer noopener">&lt;b&gt;T&amp;amp;&#x27;&lt;/b&gt;</a>)"
      R"(<br><small>https://x.example/?a=1&amp;b=&quot;2&quot;</small><br>&lt;s&gt;sum&lt;/s&gt;)"
      R"(<div class="note"><em>&lt;i&gt;n&lt;/i&gt;</em></div>)"
      R"(<div class="tags"><a href="/tags/&lt;tag&gt;" class="tag">[&lt;tag&gt;]</a> <a href="/tags/a&amp;b" class="tag">[a&amp;b]</a> <a href="/tags/c%23d" class="tag">[c#d]</a></div>)"));
  // The quotes in a link's URL appear as %22 and not as &quot;, because this URL has been cleaned
  // before it was escaped.
  EXPECT_THAT(html, HasSubstr(R"(<a href="https://l.example/?q=%22x%22" rel="noreferrer noopener">evil &lt;label&gt;</a> <small>— from &lt;b&gt;T&amp;amp;&#x27;&lt;/b&gt;</small>)"));
  EXPECT_THAT(html, HasSubstr(R"(<summary>from &lt;Friend&gt; (1)</summary>)"));
  EXPECT_THAT(html, HasSubstr(R"(>evil &lt;remote&gt;</a> — <em>&lt;n&gt; q</em>)"));
  EXPECT_THAT(html, Not(HasSubstr("<q>")));
}

TEST_F(SearchTest, BadQueriesNeverFailThePage) {
  add_page("https://py.example/", "Python notes", "python release");
  const long long id = add_page("https://other.example/", "Other", "nothing");
  add_link(id, "https://docs.example/311", "What is new in Python 3.11");
  const long long sub = add_subscription("h", "Friend");
  add_remote(sub, "https://r.example/py", "python remote");

  // The flags say which of the three sections should show a match. Pages, local or remote, need
  // every word the sanitiser keeps, while a link needs just one of the words as typed. So "python"
  // followed by a word of 100 KB finds no page but still finds the link labelled "Python 3.11".
  struct Case { std::string query; bool local, trusted, remote; };
  const Case cases[] = {
      {"python", true, true, true},
      {"python 3.11", false, true, false},  // no page holds "3.11"; a link label does
      {"\"python", true, false, true},          // links are matched on the words as typed
      {"python\" OR \"", true, false, true},
      {"(python) AND NOT {x}", false, false, false},  // no word begins with x
      {"NEAR python", true, true, true},
      {std::string("pyth\0on", 7), true, false, true},  // the NUL is removed
      {"the of and", false, false, false},
      {"'''", false, false, false},
      {std::string(100 * 1024, 'p'), false, false, false},
      {"python " + std::string(100 * 1024, 'p'), false, true, false},
  };
  for (const auto& c : cases) {
    const std::string html = search(c.query);
    // Shortens the query for failure messages, as two of the cases are over 100 KB long.
    const std::string name = c.query.substr(0, 40);
    EXPECT_THAT(html, testing::HasSubstrIf(c.local, "Python notes")) << name;
    EXPECT_THAT(html, testing::HasSubstrIf(!c.local, "No results in your index.")) << name;
    EXPECT_THAT(html, testing::HasSubstrIf(c.trusted, "from your trusted sites")) << name;
    EXPECT_THAT(html, testing::HasSubstrIf(c.remote, "python remote")) << name;
    // The status can't reveal a failed search, because the page answers 200 and prints the error
    // in its body; so the text itself is checked.
    EXPECT_THAT(html, Not(HasSubstr("Error:"))) << name;
  }
}

// A quoted word with punctuation is split by the tokenizer into a phrase whose parts must stand
// next to each other. "3.1" becomes 3 followed by a word starting with 1, so it finds "3.11",
// while "3.12" finds nothing. The second page holds the same parts scattered about and would turn
// up if they were searched as separate words.
TEST_F(SearchTest, WordsWithPunctuationAreFound) {
  add_page("https://node.example/", "Node.js, a JavaScript runtime", "Python 3.11 notes, mail user@example.com about a/b testing");
  add_page("https://other.example/", "Other", "node and js and python 3 and 11 apart");
  const long long sub = add_subscription("h", "Friend");
  add_remote(sub, "https://r.example/node", "Node.js on the mesh", "Python 3.11 user@example.com a/b");

  struct Case { std::string query; bool local, remote; };
  const Case cases[] = {
      {"node.js", true, true},
      {"Node.js", true, true},
      {"3.11", true, true},
      {"python 3.11", true, true},
      {"python 3.1", true, true},            // the last word is still a prefix
      {"user@example.com", true, true},
      {"a/b", true, true},
      {"javascript node.js", true, false},  // every word must match; the remote page has no "javascript"
      {"node.js javascript", true, false},
      {"3.12", false, false},
      {"{x} .", false, false},
      {".", false, false},                   // no word at all inside the phrase
  };
  for (const auto& c : cases) {
    const std::string html = search(c.query);
    EXPECT_THAT(html, testing::HasSubstrIf(c.local, "Node.js, a JavaScript runtime")) << c.query;
    EXPECT_THAT(html, testing::HasSubstrIf(c.remote, "Node.js on the mesh")) << c.query;
    EXPECT_THAT(html, testing::HasSubstrIf(!c.local, "No results in your index.")) << c.query;
    EXPECT_THAT(html, Not(HasSubstr("Other</a>"))) << c.query;  // the words apart are no phrase
    EXPECT_THAT(html, Not(HasSubstr("Error:"))) << c.query;
  }
}

TEST_F(SearchTest, ADamagedIndexIsAnErrorNotAnEmptyResult) {
  add_page("https://a.example/", "Solar kit", "solar power");
  const long long sub = add_subscription("h", "Friend");
  add_remote(sub, "https://r.example/", "Solar remote");
  // Shows that the search works before the damage is done, so the error afterwards can be put down
  // to it. An ASSERT, as the rest means nothing without this.
  ASSERT_THAT(search("solar"), HasSubstr("Solar remote"));

  // The full-text tables' own storage overwritten with garbage: SQLite finds the file damaged.
  for (const std::string table : {"pages_fts", "remote_pages_fts"}) {
    {
      auto conn = store::get_db();
      // FTS5 keeps its index in a shadow table named after the full-text table with _data added.
      // The lowest ids there hold its statistics and structure records; the condition leaves these
      // alone and spoils the blocks that hold the words.
      conn->run("UPDATE " + table + "_data SET block = x'ffffffff' WHERE id > 10");
      conn->commit();
    }
    const std::string html = search("solar");
    // The error stands directly after the form, where the page count would otherwise be, and the
    // query stays in the input box.
    EXPECT_THAT(html, HasSubstr(R"(value="solar" placeholder="search your index" size="40"> <button type="submit">search</button></form><p>Error: )"))
        << table;
    EXPECT_THAT(html, Not(HasSubstr("No results in your index."))) << table;
    EXPECT_THAT(html, Not(HasSubstr("Solar remote"))) << table;
    // Without a query nothing touches the full-text tables: the page is as usual.
    EXPECT_THAT(search(""), HasSubstr("1 pages indexed")) << table;
  }
}

// Tag links on results use the one encoding of the tag pages.
TEST_F(SearchTest, TagLinksLeadToTheirTag) {
  // Tags are split at commas only, so semicolons and slashes stay part of them. A plain slash
  // would add path segments, hence %2F. Browsers resolve a segment of ".." to the parent, which
  // would turn /tags/.. into /, so that tag gets a ";" appended. A semicolon within a tag is sent
  // as %3B and can't be confused with the appended one.
  add_page("https://t.example/", "Kestrel", "hovering", "", "", "rock;roll, a/../b, ..");
  const std::string body = handle_search(FormFields{{"q", "kestrel"}}).body;
  EXPECT_THAT(body, HasSubstr(R"(<div class="tags"><a href="/tags/..;" class="tag">[..]</a> )"
                             R"(<a href="/tags/a%2F..%2Fb" class="tag">[a/../b]</a> )"
                             R"(<a href="/tags/rock%3Broll" class="tag">[rock;roll]</a></div>)"))
      << body;
}

// ---- Query syntax and snippets ---------------------------------------------------------------

// The titles of the local results, in page order.
std::vector<std::string> result_titles(const std::string& html) {
  std::vector<std::string> titles;
  const std::string open = R"(rel="noreferrer noopener">)";
  // Goes from the start of each result to the next link and takes its text up to the closing tag.
  // This requires results with a linked title: for one shown as plain text it would pick up a
  // later link. Titles are returned as they stand in the HTML, still escaped. Trusted links and
  // remote pages don't sit in a "result" element and are left out.
  for (auto at = html.find(R"(<div class="result">)"); at != std::string::npos;
       at = html.find(R"(<div class="result">)", at + 1)) {
    const auto start = html.find(open, at) + open.size();
    titles.push_back(html.substr(start, html.find("</a>", start) - start));
  }
  return titles;
}

// The dates give the order Wind, Coal, Kit, Tidal from newest to oldest, while the pages are
// inserted as Kit, Wind, Tidal, Coal. A test can therefore tell sorting by date from sorting by
// id. New pages here change the expected lists in the tests below, and the count of 4 as well.
class SyntaxTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    // Has to stay the first page added: a later test refers to it by id 1.
    page("https://blog.solar.example/kit", "Kit", "solar panels on the roof", "diy", "2024-01-15T10:00:00");
    page("https://solar.example/wind", "Wind", "wind turbines and solar panels", "diy, energy", "2024-03-01T00:00:00");
    page("https://other.example/tidal", "Tidal", "tidal power plants", "energy", "2023-12-31T23:59:59");
    page("https://notsolar.example/x", "Coal", "coal and solar", "", "2024-02-01T00:00:00");
  }
  // Sets the date in a second step, as add_page has no parameter for it. It is written after the
  // page and its tags, so that nothing else in this helper can change it.
  long long page(const std::string& url, const std::string& title, const std::string& body, const std::string& tags,
                 const std::string& saved) {
    const long long id = add_page(url, title, body, "", "", tags);
    auto conn = store::get_db();
    conn->run("UPDATE pages SET last_modified = ? WHERE id = ?", saved, id);
    conn->commit();
    return id;
  }
};

TEST_F(SyntaxTest, OperatorsAndFiltersChooseTheResults) {
  struct Case {
    std::string query;
    std::vector<std::string> titles;  // filters alone: the most recently saved first
  };
  // Several filters must all hold: "tag:DIY tag:energy" leaves only Wind, the one page with both
  // tags, and the case of a tag doesn't matter. An exclusion can stand alone and then gives all
  // pages but those with the word. Tidal was saved one second before 2024 and Wind at the first
  // second of March 1, which puts both right at the edge of a date filter.
  const Case cases[] = {
      {"\"solar panels\"", {"Kit", "Wind"}},
      {"solar -wind", {"Kit", "Coal"}},
      {"solar -\"solar panels\"", {"Coal"}},
      {"tidal OR turbines", {"Tidal", "Wind"}},
      {"tag:diy", {"Wind", "Kit"}},
      {"tag:energy -tag:diy", {"Tidal"}},
      {"tag:DIY tag:energy", {"Wind"}},
      {"tag:nothing", {}},
      {"site:solar.example", {"Wind", "Kit"}},          // the host and its subdomains, not notsolar.example
      {"solar -site:solar.example", {"Coal"}},
      {"site:www.solar.example", {"Wind", "Kit"}},      // "www." names the same site
      {"after:2024-01-01", {"Wind", "Coal", "Kit"}},
      {"before:2024-01-01", {"Tidal"}},
      {"after:2024-01-15 before:2024-03-01", {"Coal", "Kit"}},  // the after: day counts, the before: day not
      {"-coal", {"Wind", "Kit", "Tidal"}},
      {"solar tag:", {}},                              // malformed: the plain words "solar tag"
  };
  for (const auto& c : cases) {
    auto got = result_titles(search(c.query));
    auto want = c.titles;
    // Order is compared only where the query has neither a space nor a quote, as in "tag:diy" or
    // "-coal". The other cases are compared as sets, by sorting both sides.
    if (c.query.find_first_of(" \"") != std::string::npos) {  // text looked for: BM25 decides the order
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << c.query;
  }
}

// A query that reads as no syntax (malformed syntax included) is searched with the plain
// sanitiser's text and the plain query, results in the same order.
TEST_F(SyntaxTest, QueriesWithoutSyntaxAreSearchedAsPlainQueries) {
  // The list goes through near misses: a hyphen inside a word, an OR with nothing on one side, a
  // minus with nothing or only a stopword after it, a quote left open, a prefix that is no filter,
  // and a date with a 13th month.
  for (const std::string q : {"solar", "solar panels", "so", "e-mail solar", "OR solar", "solar OR", "solar tag:",
                              "- solar", "solar -the", "\"unbalanced solar", "title:solar", "panels before:2024-13-01"}) {
    auto conn = store::get_db();
    std::vector<std::string> expected;
    // Asks the index directly, with the weights in the table's column order: title 10, body 1, url
    // 5, note 3. bm25 gives smaller numbers to better matches, so ascending order puts the best
    // first. Weights or limit changed in the search have to be changed here too.
    for (const auto& title : conn->query<std::string>(
             "SELECT p.title FROM pages_fts f JOIN pages p ON f.rowid = p.id WHERE pages_fts MATCH ? "
             "ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT 100",
             _sanitize_fts_query(q)))
      expected.push_back(title);
    // Four pages fit on one page of ten, so the titles shown can be compared with the whole list
    // from the query.
    EXPECT_EQ(result_titles(search(q)), expected) << q;
  }
}

TEST_F(SyntaxTest, RemotePagesAndTrustedLinksFollowWhatApplies) {
  const long long kit = 1;
  add_link(kit, "https://sun.example/x", "Sunny solar");
  add_link(kit, "https://coal.example/y", "solar coal");
  const long long sub = add_subscription("h", "Friend");
  {
    auto conn = store::get_db();
    // Written out in SQL because add_remote sets no tags. The subscription id is bound twice, once
    // for each row.
    conn->run("INSERT INTO remote_pages (subscription_id, url, title, tags) VALUES (?, ?, ?, ?), (?, ?, ?, ?)", sub,
              "https://www.solar.example/r1", "Solar near", "DIY,energy", sub, "https://far.example/r2", "Solar far", "");
    conn->commit();
  }
  struct Case {
    std::string query;
    std::vector<std::string> shown, hidden;
  };
  // A filter hides whatever it can't be applied to. Links have neither tags nor a date, so tag:
  // and after: hide them; remote pages have tags but are hidden by after: too. For site: the
  // link's own address counts, not that of the page holding it: both links sit on
  // blog.solar.example, yet "site:solar.example" hides them.
  const Case cases[] = {
      {"solar", {"Solar near", "Solar far", "Sunny solar", "solar coal"}, {}},
      {"solar site:solar.example", {"Solar near"}, {"Solar far", "Sunny solar", "solar coal"}},
      {"solar site:sun.example", {"Sunny solar"}, {"Solar near", "Solar far", "solar coal"}},
      {"solar -coal", {"Solar near", "Solar far", "Sunny solar"}, {"solar coal"}},
      {"solar tag:diy", {"Solar near"}, {"Solar far", "Sunny solar", "solar coal"}},
      {"solar after:2000-01-01", {}, {"Solar near", "Solar far", "Sunny solar", "solar coal"}},
      {"tag:energy", {"Solar near"}, {"Solar far", "Sunny solar"}},
  };
  for (const auto& c : cases) {
    const std::string html = search(c.query);
    // The angle brackets tie the text to a whole element, so a label can't be matched as part of a
    // longer one.
    for (const auto& text : c.shown) EXPECT_THAT(html, HasSubstr(">" + text + "<")) << c.query << ": " << text;
    for (const auto& text : c.hidden) EXPECT_THAT(html, Not(HasSubstr(">" + text + "<"))) << c.query << ": " << text;
  }
}

TEST_F(SyntaxTest, HostileQueriesGiveAPage) {
  std::string many;
  // Each round adds a word, a phrase, an exclusion and a tag filter, giving 1,200 terms in one
  // query.
  for (int i = 0; i < 300; ++i) many += "w" + std::to_string(i) + " OR \"x\" -y tag:t" + std::to_string(i) + " ";
  // The queries mix NUL bytes, quotes and comment signs of SQL, LIKE wildcards, an impossible
  // date, 20,000 quotes in a row and bytes that are not valid UTF-8. What they find is left open;
  // the page just has to come out with its count and without an error.
  for (const std::string& q : {std::string("\"so\0lar\" -\0", 11), std::string("\"a' OR 1=1; --\" site:x.example"),
                              std::string("\"\"\"\" - OR -\"\" tag:\"\" site:%_ after:9999-99-99"), std::string(20'000, '"'),
                              std::string("\"caf\xC3\xA9\" -\xFF\xFE tag:\xC3\x89t\xC3\xA9"), many}) {
    const std::string html = search(q);
    EXPECT_THAT(html, HasSubstr("4 pages indexed")) << q.substr(0, 60);
    EXPECT_THAT(html, Not(HasSubstr("Error:"))) << q.substr(0, 60);
  }
}

// Stored markup must come out escaped, with the <mark> around the match as the only real tag in
// the passage. The body's \xEE\x80\x80 is U+E000, a private-use character, and must be passed
// through without opening a mark.
TEST_F(SearchTest, SnippetShowsTheMatchingPassageEscaped) {
  // The body holds the first pair of snippet marks itself: it stays text too.
  add_page("https://s.example/1", "Markup", "<script>alert(1)</script> the solar & <b>wind</b> \xEE\x80\x80story",
           "", "A summary");
  add_page("https://s.example/2", "Solar title only", "nothing here");
  add_page("https://s.example/3", "Phrase", "we built solar panels last year");
  std::string html = search("solar");
  // The passage follows after the result element has closed, so the summary stays inside the
  // entry. The three bytes are in an ordinary literal because a raw string would keep the escapes
  // as written.
  EXPECT_THAT(html, HasSubstr(R"(<br>A summary</div><div class="snippet">&lt;script&gt;alert(1)&lt;/script&gt; the <mark>solar</mark> &amp; )"
      R"(&lt;b&gt;wind&lt;/b&gt; )" "\xEE\x80\x80" "story</div>"))
      << html;
  EXPECT_THAT(html, Not(HasSubstr("<script>alert")));
  // A match in the title alone: the entry as it always was, no passage.
  EXPECT_THAT(html, HasSubstr(R"(<small>https://s.example/2</small></div><div class="kept">)"));
  // A mark without its partner would let the highlighting run on into the rest of the page.
  EXPECT_EQ(count_of(html, "<mark>"), count_of(html, "</mark>"));

  // A phrase is marked as one piece, not word by word. The second half of the OR also matches the
  // title of the first page, so both kinds of hit are on the page together.
  html = search("\"solar panels\" OR markup");
  EXPECT_THAT(html, HasSubstr(R"(<div class="snippet">we built <mark>solar panels</mark> last year</div>)")) << html;
}

}  // namespace
}  // namespace bracken::web
