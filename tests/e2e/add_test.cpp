// Putting pages in and taking them out through the real program: the add form and its
// failures, manual entry, the bookmarklet endpoint, JSON import and export. Pages are fetched
// over real TLS from a fixture site at a documentation-range address inside this test
// process's network namespace (see main.cpp), trusted through CURL_CA_BUNDLE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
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


// No port is given, so the fixture site has to listen on 443. Several cases below write the same
// host out literally, with http or a tracking parameter, and expect results built from SITE, so
// the constant and those literals must agree.
const std::string SITE = std::string("https://") + FIXTURE_IPV4;

// The paragraph after the form on the add and import pages: the message shown to the user.
std::string message_of(const HttpReply& r) {
  // The result is raw HTML, so escapes such as &lt; stay visible to the tests. A page without the
  // form gives a fixed text that matches no expected message, so the comparison fails instead of
  // throwing.
  const auto start = r.body.find("</form><p>");
  if (start == std::string::npos) return "<no form message>";
  // The back link closes the message. The marker stops after the slash because the add page links
  // to / and the import page to /pages, and a link inside a message, which starts with https, does
  // not end it early.
  const auto end = r.body.find("</p><a href=\"/", start);
  // Ten is the length of the opening marker, left out at the front and subtracted from the length.
  // If the closing marker is absent, end is npos and substr runs to the end of the body.
  return r.body.substr(start + 10, end - start - 10);
}

// The import form's message once the pasted import it started has ended (the form follows the
// background job at /import?job=N); other messages as they are.
template <typename B>
std::string import_result(B& browser, const HttpReply& started) {
  // A refusal such as "Invalid JSON." starts no job, so it is returned at once. Only a message
  // that begins with "Importing" and comes with a job link is followed.
  std::string message = message_of(started);
  const auto at = started.body.find("/import?job=");
  if (!message.starts_with("Importing") || at == std::string::npos) return message;
  const std::string target = started.body.substr(at, started.body.find('"', at) - at);
  // The first request goes out without delay, then one follows every 100 ms for up to two minutes.
  // On a timeout the last "Importing" text is returned, so the caller's comparison fails and shows
  // how far the job got.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       message.starts_with("Importing") && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    message = message_of(browser.get(target));
  return message;
}

// The body is taken by value and moved, and the status can be changed because a refusal such as a
// 403 also comes with an HTML page.
CannedResponse html(std::string body, int status = 200) {
  return {status, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

// Reads the running program's database (committed data; WAL lets both sides in).
class Store {
 public:
  explicit Store(const Program& program) : path_(program.home() / ".bracken" / "index.db") {}
  // A connection is opened for the one query and closed on return, so a call made after a reply
  // reads what is committed by then and holds no lock on the program between calls.
  std::vector<std::string> strings(const std::string& sql, const std::string& arg = "") {
    store::Connection c(path_);
    // An empty argument means that the statement has no placeholder, so an empty string cannot be
    // bound as a value through this helper.
    return arg.empty() ? c.query<std::string>(sql) : c.query<std::string>(sql, arg);
  }
  std::string one(const std::string& sql, const std::string& arg = "") {
    auto rows = strings(sql, arg);
    return rows.empty() ? "<none>" : rows.front();
  }
  long long pages() { return std::stoll(one("SELECT count(*) FROM pages")); }
  // Sorting by name makes the joined text independent of the order in which tags were saved. The
  // expected lists follow byte order, so an accented first letter comes after the ASCII ones, as
  // in "café, private, été".
  std::string tags(const std::string& url) {
    std::string out;
    for (const auto& t : strings("SELECT t.name FROM tags t JOIN page_tags pt ON t.id = pt.tag_id JOIN pages p "
                                 "ON p.id = pt.page_id WHERE p.url = ? ORDER BY t.name",
                                 url))
      out += (out.empty() ? "" : ", ") + t;
    return out;
  }
  // The commit makes the change visible to the running program and to later queries here, which
  // use connections of their own.
  void exec(const std::string& sql) {
    store::Connection c(path_);
    c.exec(sql);
    c.commit();
  }

 private:
  std::filesystem::path path_;
};

// One program and one fixture site for the whole suite; each test uses URLs of its own.
class AddE2E : public ::testing::Test {
 protected:
  // Order matters: the certificate file must exist before its path goes into the environment, and
  // the environment must be set before the program starts and inherits it. Without the test
  // network nothing is created and the pointers stay null.
  static void SetUpTestSuite() {
    if (!test_network_error().empty()) return;
    ca_ = new TestCa;
    ::setenv("CURL_CA_BUNDLE", ca_->ca_file().c_str(), 1);  // inherited by the program
    site_ = new FixtureSite(*ca_, FIXTURE_IPV4, 443, {});
    site_->route("/page", html("<title>Fixture Page</title><meta name=\"description\" content=\"A page of the "
                               "fixture site, long enough.\"><p>Hello</p><a href=\"/other\">other</a>"));
    // The entities decode to <b>Tom & "Jerry"'s, a title that shows whether an answer is escaped
    // for HTML or sent as plain text.
    site_->route("/markup", html("<title>&lt;b&gt;Tom &amp; &quot;Jerry&quot;&#x27;s</title><p>x</p>"));
    // Two kinds of blocking are served: this one by its status, and the next by the text of a page
    // that answers 200.
    site_->route("/forbidden", html("<p>go away</p>", 403));
    site_->route("/challenge", html("<title>Just a moment...</title><p>Checking your browser (Cloudflare)</p>"));
    // The first address is acceptable and only the redirect leads to loopback, so a check made
    // just on the submitted URL would miss it.
    site_->route("/to-private", {302, {{"Location", "https://127.0.0.1/"}}, ""});
    site_->route("/to-forbidden", {302, {{"Location", "/forbidden"}}, ""});
    for (const char* path : {"/tagged", "/huge"}) site_->route(path, html("<title>Plain</title>"));
    // Items 0 to 99 match the import limit of 100 entries, so a full import can give every entry a
    // page of its own.
    for (int i = 0; i < 100; ++i) site_->route("/i/" + std::to_string(i), html("<title>Item " + std::to_string(i) + "</title>"));
    // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it.
    program_ = Program::start_server().release();
  }
  // The program goes first, while the site it fetches from still exists, and the certificate
  // authority that the site was built from goes last. Deleting null is harmless, which covers a
  // suite that was skipped.
  static void TearDownTestSuite() {
    delete program_;
    delete site_;
    delete ca_;
    program_ = nullptr;
    site_ = nullptr;
    ca_ = nullptr;
  }
  void SetUp() override {
    // This has to come before program_ is used: the suite setup returned early in the same
    // situation and left it null. The skip also leaves SetUp, so the lines after it do not run.
    if (!test_network_error().empty()) GTEST_SKIP() << test_network_error();
    browser_ = std::make_unique<Browser>(program_->port());
    store_ = std::make_unique<Store>(*program_);
  }

  // Posts a form and expects an answering page (never a redirect).
  HttpReply post(const std::string& target, const Form& fields) {
    HttpReply r = browser_->post(target, fields);
    EXPECT_EQ(r.status, 200) << target << "\n" << r.raw.substr(0, 2000);
    EXPECT_EQ(r.header("Location"), "") << target;
    return r;
  }
  std::string bookmark_token() {
    browser_->get("/bookmark");  // creates the token on first use
    return store_->one("SELECT value FROM settings WHERE key = 'bookmark_token'");
  }

  static TestCa* ca_;
  static FixtureSite* site_;
  static Program* program_;
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<Store> store_;
};

TestCa* AddE2E::ca_ = nullptr;
FixtureSite* AddE2E::site_ = nullptr;
Program* AddE2E::program_ = nullptr;

TEST_F(AddE2E, FormsCarryTheTokenAndTheirFields) {
  // The hidden field must hold the very token this browser has, so the forms are compared as one
  // unbroken string with the token in its place.
  const std::string csrf = R"(<input type="hidden" name="_csrf" value=")" + browser_->token() + "\">";
  HttpReply r = browser_->get("/add");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"(<h1>add url</h1><p>Add a site to your index</p><form method="post" action="/add">)" + csrf +
                                   R"(<input name="url" placeholder="https://example.com" size="50">)"));
  // The empty paragraph is where message_of later finds the answer to a submission, and it is
  // present before anything has been sent.
  EXPECT_THAT(r.body, HasSubstr(R"(<button type="submit">index</button></form><p></p><a href="/">back</a>)"));

  r = browser_->get("/add?type=subscribe");
  EXPECT_THAT(r.body, HasSubstr(R"(<form method="post" action="/subscriptions/add">)" + csrf +
                                   R"html(<input name="dest_hash" placeholder="destination hash (32 hex chars)" size="50">)html"));
  EXPECT_THAT(r.body, HasSubstr(R"(<p><small>or <a href="/add">add a single site</a></small></p>)"));
  EXPECT_THAT(browser_->get("/add?type=other").body, HasSubstr("<h1>add url</h1>"));

  r = browser_->get("/import");
  EXPECT_THAT(r.body, HasSubstr(R"(<form method="post" action="/import">)" + csrf +
                                   R"(<textarea name="data" rows="12" cols="60" placeholder="[{&quot;url&quot;: &quot;...&quot;, &quot;note&quot;: &quot;...&quot;}]"></textarea>)"));
  EXPECT_THAT(r.body, HasSubstr(R"(</form><p></p><a href="/pages">back</a>)"));
}

TEST_F(AddE2E, AddRefusesBadInputAndSavesNothing) {
  // These are exactly 32 hex digits in both letter cases, so the value passes the format check.
  // One more digit makes 33 and is refused, and so is the table's other value, which has 32
  // characters but ends in g.
  const std::string hash = "0123456789abcdefABCDEF0123456789";
  struct Case { Form form; std::string message; };
  const Case cases[] = {
      {{}, "URL is required."},
      {{{"url", " \u3000 "}, {"note", "n"}}, "URL is required."},
      {{{"url", "example.com"}}, "URL must start with http:// or https://"},
      {{{"url", "ftp://198.51.100.7/x"}}, "URL must start with http:// or https://"},
      {{{"url", "<script>alert('x')</script>"}}, "URL must start with http:// or https://"},
      {{{"url", "\xff\xfe"}}, "URL must start with http:// or https://"},
      {{{"input_type", "reticulum"}}, "Reticulum destination hash is required."},
      {{{"input_type", "reticulum"}, {"reticulum_dest", "<>"}}, "Reticulum destination hash is required."},
      {{{"input_type", "reticulum"}, {"reticulum_dest", hash + "0"}}, "Invalid reticulum destination hash. Must be 32 hex characters."},
      {{{"input_type", "reticulum"}, {"reticulum_dest", "0123456789abcdef0123456789abcdeg"}}, "Invalid reticulum destination hash. Must be 32 hex characters."},
      // A hash is no host: the target check refuses it, and the message is shown whole.
      {{{"input_type", "reticulum"}, {"reticulum_dest", " <" + hash + "> "}}, "Error: No hostname in URL: reticulum:" + hash},
      {{{"url", SITE + "/to-private"}}, "Error: URL resolves to blocked address: 127.0.0.1"},
      {{{"url", "https://127.0.0.1/"}, {"tags", "t"}}, "Error: URL resolves to blocked address: 127.0.0.1"},
  };
  for (const auto& c : cases) {
    const HttpReply r = post("/add", c.form);
    EXPECT_EQ(message_of(r), c.message) << (c.form.empty() ? "" : c.form[0].second);
  }
  // The whole table is counted, not just this test's URLs, so the zero depends on no earlier test
  // in the suite having saved a page. Tests that save belong after this one.
  EXPECT_EQ(store_->pages(), 0);
  // The last case sends a tag along with a blocked URL, so a tag created before the target check
  // would show up here.
  EXPECT_EQ(store_->one("SELECT count(*) FROM tags"), "0");
}

TEST_F(AddE2E, AddSavesTheNormalisedUrlWithNoteAndTags) {
  // One request covers several steps of normalising: outer spaces go, http becomes https, the
  // utm_source parameter is dropped, the note is trimmed, and the tags are split at commas and
  // lowercased.
  HttpReply r = post("/add", {{"url", " http://198.51.100.7/page?utm_source=feed "}, {"note", " for later "}, {"tags", "Solar, mesh"}});
  EXPECT_EQ(message_of(r), "Indexed: " + SITE + "/page");
  const std::string url = SITE + "/page";
  // The three columns are joined so that one comparison covers them. The summary is the fixture
  // page's meta description, not its paragraph text.
  EXPECT_EQ(store_->one("SELECT title || '|' || note || '|' || summary FROM pages WHERE url = ?", url),
            "Fixture Page|for later|A page of the fixture site, long enough.");
  EXPECT_EQ(store_->tags(url), "mesh, solar");
  EXPECT_EQ(store_->one("SELECT count(*) FROM links l JOIN pages p ON p.id = l.page_id WHERE p.url = ?", url), "1");
}

TEST_F(AddE2E, TagStringsOnSavingAgain) {
  const std::string url = SITE + "/tagged";
  struct Case { std::string tags, expected; };
  const Case cases[] = {
      {"Solar, mesh", "mesh, solar"},
      {" A , a,,A ", "a"},
      {"", "a"},  // an empty field keeps the tags the page has
      {"Café, ÉTÉ, private", "café, private, été"},
      {"<b>x</b>, \"q\"", "\"q\", <b>x</b>"},
      {" , , ", ""},  // not empty as typed, but names nothing: the page's tags are cleared
  };
  // The cases build on one another: all of them save the same page, so each starts with the tags
  // the case before it left. The empty field keeps "a" only because the second case set it, and
  // reordering the table changes what is tested.
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(post("/add", {{"url", url}, {"tags", c.tags}})), "Indexed: " + url);
    EXPECT_EQ(store_->tags(url), c.expected) << "tags: " << c.tags;
  }
}

TEST_F(AddE2E, BlockingSitesLeadToManualEntryWithEscapedValues) {
  // All five characters that matter in HTML text and attributes occur here: double quote, single
  // quote, both angle brackets and the ampersand.
  const std::string note = R"(my "best" <i>note</i> & 'more')";
  const std::string tags = "a<b>, c";
  // A block page first, or a 403 at the end of the redirects.
  for (const std::string path : {"/forbidden", "/challenge", "/to-forbidden"}) {
    const HttpReply r = post("/add", {{"url", SITE + path}, {"note", " " + note + " "}, {"tags", tags}});
    // The URL shown is the one submitted, even for /to-forbidden, where the 403 comes from another
    // path after a redirect.
    EXPECT_THAT(r.body, HasSubstr("<h1>add url (manual entry)</h1><p><strong>" + SITE + path +
                                     "</strong> blocks automated access. You can still save it manually:</p>"))
        << path << "\n" << r.body;
    // What the user typed must survive the detour through the manual form. The note arrives
    // trimmed and escaped, and the tags are passed on as typed, to be split only when the page is
    // saved.
    EXPECT_THAT(r.body, HasSubstr(R"(<form method="post" action="/add/manual"><input type="hidden" name="_csrf" value=")" +
                                     browser_->token() + R"("><input type="hidden" name="url" value=")" + SITE + path +
                                     R"("><input type="hidden" name="note" value="my &quot;best&quot; &lt;i&gt;note&lt;/i&gt; &amp; &#x27;more&#x27;">)"
                                     R"(<input type="hidden" name="tags" value="a&lt;b&gt;, c">)"))
        << path;
    EXPECT_THAT(r.body, HasSubstr(R"(<input name="manual_title" size="50" placeholder="page title" required>)"));
    EXPECT_THAT(r.body, HasSubstr(R"html(<textarea name="manual_description" rows="4" cols="50" placeholder="what is this site about? (optional)"></textarea>)html"));
  }
  EXPECT_EQ(store_->one("SELECT count(*) FROM pages WHERE url LIKE ?", SITE + "/%b%"), "0");
}

TEST_F(AddE2E, OnlyTheFailureKindLeadsToManualEntry) {
  // Words of the message play no part: a missing page whose URL speaks of blocks, Cloudflare
  // or 403 is a plain status failure.
  for (const std::string path : {"/blocklist-missing", "/cloudflare-403"}) {
    // Neither path has a route, so the site answers 404, and the answer has to be the ordinary
    // error and not the manual form.
    EXPECT_EQ(message_of(post("/add", {{"url", SITE + path}})),
              "Error: could not fetch or index that URL. 404 Client Error: Not Found for url: " + SITE + path);
  }
}

TEST_F(AddE2E, OtherFetchFailuresAreCutTo100Characters) {
  // "404 Client Error: Not Found for url: https://198.51.100.7/missing-éé…" is 66 ASCII
  // characters and then two-byte ones: the cut counts characters, not bytes.
  std::string url = SITE + "/missing-", expected = "404 Client Error: Not Found for url: " + url;
  for (int i = 0; i < 80; ++i) url += "é";
  // 66 + 34 makes the 100 characters, out of 146 with the full URL. A cut at 100 bytes would leave
  // room for only 17 of the two-byte letters.
  for (int i = 0; i < 34; ++i) expected += "é";
  EXPECT_EQ(message_of(post("/add", {{"url", url}})), "Error: could not fetch or index that URL. " + expected);

  // The message quotes the URL: it is escaped like every other value.
  const std::string shown = message_of(post("/add", {{"url", SITE + "/<b>'x'"}}));
  EXPECT_TRUE(shown.starts_with("Error: could not fetch or index that URL. 404 Client Error")) << shown;
  // The message is read as raw HTML, so a bracket or single quote found here would have reached
  // the page unescaped.
  EXPECT_EQ(shown.find_first_of("<>'"), std::string::npos) << shown;
  EXPECT_EQ(store_->one("SELECT count(*) FROM pages WHERE url LIKE ?", SITE + "/missing%"), "0");
}

TEST_F(AddE2E, ManualEntrySavesWhatTheUserTyped) {
  const std::string url = SITE + "/manual";
  // Validation first: nothing is saved.
  EXPECT_EQ(message_of(post("/add/manual", {{"manual_title", "T"}})), "URL is required.");
  // A title of blanks counts as missing, because it is trimmed before the check.
  EXPECT_EQ(message_of(post("/add/manual", {{"url", url}, {"manual_title", " \t "}})), "Title is required for manual entry.");
  EXPECT_EQ(store_->one("SELECT count(*) FROM pages WHERE url = ?", url), "0");

  // 250 characters of description, two bytes each past the first 190: the summary is the
  // first 200 characters, never a cut sequence.
  std::string description(190, 'd');
  for (int i = 0; i < 60; ++i) description += "ü";
  std::string summary(190, 'd');
  // 190 + 10 gives 200 characters in 210 bytes, so a cut at 200 bytes would keep only five of the
  // two-byte letters and fail the comparison.
  for (int i = 0; i < 10; ++i) summary += "ü";
  HttpReply r = post("/add/manual", {{"url", " http://198.51.100.7/manual "}, {"note", "n1"}, {"tags", "x, Y"},
                                     {"manual_title", " <i>Tom</i> & \"Jerry\" "}, {"manual_description", description}});
  EXPECT_EQ(message_of(r), R"(Added manually: <a href=")" + url +
                               R"(" rel="noreferrer noopener">&lt;i&gt;Tom&lt;/i&gt; &amp; &quot;Jerry&quot;</a>)");
  // The title is stored trimmed but otherwise as typed. Escaping belongs to the page that shows
  // it, as the message above does, and storing it escaped would escape it twice.
  EXPECT_EQ(store_->one("SELECT title FROM pages WHERE url = ?", url), "<i>Tom</i> & \"Jerry\"");
  EXPECT_EQ(store_->one("SELECT body FROM pages WHERE url = ?", url), description);
  EXPECT_EQ(store_->one("SELECT summary FROM pages WHERE url = ?", url), summary);
  EXPECT_EQ(store_->tags(url), "x, y");

  // Saving again by hand replaces the text, keeps destination hash, links and (tags empty) tags.
  store_->exec("UPDATE pages SET reticulum_dest = 'abc' WHERE url = '" + url + "'");
  store_->exec("INSERT INTO links (page_id, url, label) SELECT id, 'https://l/', 'l' FROM pages WHERE url = '" + url + "'");
  r = post("/add/manual", {{"url", url}, {"manual_title", "Second"}});
  EXPECT_EQ(message_of(r), R"(Added manually: <a href=")" + url + R"(" rel="noreferrer noopener">Second</a>)");
  // The second save sent neither description nor note, so body, note and summary are all empty,
  // which gives the four bars in a row. Only the planted hash remains beside the new title.
  EXPECT_EQ(store_->one("SELECT title || '|' || body || '|' || note || '|' || summary || '|' || reticulum_dest FROM pages WHERE url = ?", url),
            "Second||||abc");
  EXPECT_EQ(store_->one("SELECT count(*) FROM links l JOIN pages p ON p.id = l.page_id WHERE p.url = ?", url), "1");
  EXPECT_EQ(store_->tags(url), "x, y");
}

TEST_F(AddE2E, BookmarkletNeedsTheTokenAndAnswersText) {
  const std::string token = bookmark_token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(bookmark_token(), token);  // made once, then kept

  struct Case { std::string query; int status; std::string answer; };
  // The wrong token has the right length and alphabet and differs from the real one at least in
  // its last digit: a token ending in 0 is tried with 1, any other with 0. It therefore cannot
  // match by chance.
  const std::string wrong = std::string(31, '0') + (token.back() == '0' ? "1" : "0");
  const Case cases[] = {
      {"url=" + url_encode(SITE + "/page"), 403, "error: invalid or missing token"},
      {"token=&url=x", 403, "error: invalid or missing token"},
      {"token=" + wrong + "&url=x", 403, "error: invalid or missing token"},
      {"token=" + token.substr(0, 31), 403, "error: invalid or missing token"},
      {"token=" + token + "x", 403, "error: invalid or missing token"},
      {"token=" + token, 200, "error: invalid url"},
      {"token=" + token + "&url=example.com", 200, "error: invalid url"},
      {"token=" + token + "&url=" + url_encode(SITE + "/markup"), 200, "ok: <b>Tom & \"Jerry\"'s"},
      {"token=" + token + "&url=" + url_encode(SITE + "/forbidden"), 200, "error: Site blocks automated access: 403"},
      {"token=" + token + "&url=" + url_encode(SITE + "/to-private"), 200, "error: URL resolves to blocked address: 127.0.0.1"},
  };
  // Only a bad token changes the status. With the right one, even a refused URL or a failed fetch
  // answers 200, and the text after "error: " or "ok: " tells the outcome. The title comes
  // unescaped because the reply is plain text.
  for (const auto& c : cases) {
    const HttpReply r = browser_->get("/bookmark?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.answer) << c.query;
    EXPECT_EQ(r.header("Content-Type"), "text/plain") << c.query;
    // The header is expected on refusals too, since a browser lets a script on another site read a
    // reply only when it is present.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.query;
  }
  // Saving through the bookmarklet rewrites the note too.
  store_->exec("UPDATE pages SET note = 'old' WHERE url = '" + SITE + "/markup'");
  // Spaces and http are normalised to the URL saved above, so the existing row is updated. The
  // request has no note, and the old one is cleared.
  EXPECT_EQ(browser_->get("/bookmark?token=" + token + "&url=" + url_encode(" http://198.51.100.7/markup ")).body,
            "ok: <b>Tom & \"Jerry\"'s");
  EXPECT_EQ(store_->one("SELECT note FROM pages WHERE url = ?", SITE + "/markup"), "");
  // The token never reaches the console.
  for (const auto& line : program_->lines()) EXPECT_THAT(line, Not(HasSubstr(token))) << line;
}

TEST_F(AddE2E, ImportCountsAndLimits) {
  struct Case { std::string data, message; };
  std::string too_many = "[";
  // The loop runs from 0 to 100 and so makes 101 entries, the last repeating /i/0. The limit
  // therefore counts entries, not distinct URLs.
  for (int i = 0; i <= 100; ++i) too_many += (i ? "," : "") + std::string(R"({"url": ")") + SITE + "/i/" + std::to_string(i % 100) + "\"}";
  too_many += "]";
  const Case refused[] = {
      {"", "Paste JSON data."},
      {" \n\t ", "Paste JSON data."},
      {"[{\"url\": ", "Invalid JSON."},
      {"<b>not json</b>", "Invalid JSON."},
      {"[\"\xff\"", "Invalid JSON."},
      {R"({"url": "https://198.51.100.7/page"})", "Expected a JSON array."},
      {"\"text\"", "Expected a JSON array."},
      {too_many, "Too many entries. Maximum is 100."},
  };
  for (const auto& c : refused) EXPECT_EQ(message_of(post("/import", {{"data", c.data}})), c.message) << c.data.substr(0, 40);
  // The list that was too long held valid URLs, so this shows that it was refused whole and not
  // cut down to its first 100 entries.
  EXPECT_EQ(store_->one("SELECT count(*) FROM pages WHERE url LIKE ?", SITE + "/i/%"), "0");

  // Bad elements are counted as errors and the import goes on; entries without a url are
  // skipped and counted nowhere; a title is ignored (every page is fetched again).
  const std::string data = "[" + std::string(R"({"url": "https://198.51.100.7/i/1", "note": " first ", "title": "ignored"},)") +
                           R"({"url": "   "}, {"note": "no url"}, {},)"
                           R"(7, null, "https://198.51.100.7/i/2", [], {"url": 5}, {"url": "https://198.51.100.7/i/3", "note": null},)"
                           R"({"url": "https://198.51.100.7/nothing-here"}, {"url": "https://127.0.0.1/"},)"
                           R"({"url": "http://198.51.100.7/i/4?utm_source=x"}])";
  // The two pages are /i/1 and /i/4. Six errors are elements of the wrong shape: 7, null, the bare
  // string, [], the numeric url and the null note. The other two are the missing page and the
  // loopback address. The blank url and the three objects without a usable one are in neither
  // count.
  EXPECT_EQ(import_result(*browser_, post("/import", {{"data", data}})), "Imported 2 page(s). 8 error(s).");
  EXPECT_EQ(store_->strings("SELECT url || '|' || title || '|' || note FROM pages WHERE url LIKE ? ORDER BY id", SITE + "/i/%"),
            (std::vector<std::string>{SITE + "/i/1|Item 1|first", SITE + "/i/4|Item 4|"}));

  // Exactly the limit is accepted: 100 entries, each fetched and saved.
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + std::string(R"({"url": ")") + SITE + "/i/" + std::to_string(i) + "\"}";
  hundred += "]";
  EXPECT_EQ(import_result(*browser_, post("/import", {{"data", hundred}})), "Imported 100 page(s). 0 error(s).");
  // Two of these pages were already there from the import before. The total is still 100, so
  // importing a known URL updates its row and adds no second one.
  EXPECT_EQ(store_->one("SELECT count(*) FROM pages WHERE url LIKE ?", SITE + "/i/%"), "100");
  EXPECT_EQ(store_->one("SELECT note FROM pages WHERE url = ?", SITE + "/i/1"), "");  // re-imported without a note
}

TEST_F(AddE2E, HugeAndOddFieldsNeverBreakTheProgram) {
  const std::string huge(200000, 'n');
  HttpReply r = post("/add", {{"url", SITE + "/huge"}, {"note", huge + "<x>"}, {"tags", std::string(5000, 'T')}});
  EXPECT_EQ(message_of(r), "Indexed: " + SITE + "/huge");
  // The three extra characters are the "<x>" at the end of the note, so this shows that a long
  // note is stored to its last character.
  EXPECT_EQ(store_->one("SELECT length(note) FROM pages WHERE url = ?", SITE + "/huge"), std::to_string(huge.size() + 3));
  EXPECT_EQ(store_->tags(SITE + "/huge"), std::string(5000, 't'));

  r = post("/add", {{"url", "https://" + std::string(100000, 'a') + ".test/"}});
  EXPECT_TRUE(message_of(r).starts_with("Error: ")) << message_of(r).substr(0, 200);
  r = post("/add/manual", {{"url", SITE + "/odd"}, {"manual_title", "\xff\xfe<t>"}, {"manual_description", huge}, {"note", "\xc3"}});
  // Two bytes that are not valid UTF-8 become one replacement character each, and the rest of the
  // title is kept and escaped. The lone lead byte in the note is treated the same way.
  EXPECT_EQ(message_of(r), R"(Added manually: <a href=")" + SITE + R"(/odd" rel="noreferrer noopener">)" "\uFFFD\uFFFD&lt;t&gt;</a>");
  EXPECT_EQ(store_->one("SELECT note FROM pages WHERE url = ?", SITE + "/odd"), "\uFFFD");
  // The nesting is 100,000 levels deep, which could exhaust the stack of a parser that recurses
  // without a limit. It must come back as ordinary invalid input.
  r = post("/import", {{"data", std::string(100000, '[')}});
  EXPECT_EQ(message_of(r), "Invalid JSON.");
  EXPECT_EQ(browser_->get("/add").status, 200);  // still serving
}

// Export reads the store only: no fixture site needed, and a program of its own so the rows
// are exactly the ones seeded here.
class ExportE2E : public ::testing::Test {
 protected:
  // Each test gets a new program and with it an empty database, which the first check of an empty
  // export relies on.
  void SetUp() override {
    program_ = Program::start_server();
    store_ = std::make_unique<Store>(*program_);
  }
  std::unique_ptr<Program> program_;
  std::unique_ptr<Store> store_;
};

TEST_F(ExportE2E, BatchesOfTenThousandAsIndentedJson) {
  HttpReply r = http_get(program_->port(), "/export");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=bracken-export.json");
  EXPECT_EQ(r.body, "[]");

  // 10,001 pages: the last one alone in batch 1, with text that needs escaping.
  store_->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO pages (url, title, body, note) SELECT 'https://p.example/' || i, 'Page ' || i, 'b', '' FROM n");
  // The title mixes a two-byte letter, a four-byte emoji, quotes and a line break, and the note
  // holds a backslash, so one row exercises the different kinds of JSON escape.
  store_->exec("INSERT INTO pages (url, title, body, note, summary, reticulum_dest) VALUES "
               "('https://p.example/last', 'caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\"' || char(10) || '<b>', 'body', 'n\\o', 's', 'd')");
  const std::string last =
      "[\n  {\n    \"url\": \"https://p.example/last\",\n    \"title\": \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\"\\n<b>\",\n"
      "    \"note\": \"n\\\\o\"\n  }\n]";
  struct Case { std::string query; std::size_t rows; std::string first_url; };
  // Batches are numbered from 0 and hold 10,000 rows, so 10,001 rows give 10,000, then 1, then
  // none. Text and negative numbers fall back to batch 0, even when too large to hold, while a
  // huge positive number is past the end and gives an empty list.
  const Case cases[] = {
      {"", 10000, "https://p.example/1"},
      {"?batch=0", 10000, "https://p.example/1"},
      {"?batch=abc", 10000, "https://p.example/1"},
      {"?batch=-3", 10000, "https://p.example/1"},
      {"?batch=-99999999999999999999", 10000, "https://p.example/1"},
      {"?batch=1", 1, "https://p.example/last"},
      {"?batch=2", 0, ""},
      {"?batch=99999999999999999999", 0, ""},
  };
  for (const auto& c : cases) {
    r = http_get(program_->port(), "/export" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    std::size_t rows = 0;
    // Counting this layout is reliable because a line break inside a value is written as an
    // escape, so a real one occurs only between elements. Moving on by one avoids finding the same
    // element again.
    for (std::size_t at = 0; (at = r.body.find("\n  {\n", at)) != std::string::npos; ++at) ++rows;
    EXPECT_EQ(rows, c.rows) << c.query;
    if (c.rows == 0) {
      EXPECT_EQ(r.body, "[]") << c.query;
    } else {
      EXPECT_TRUE(r.body.starts_with("[\n  {\n    \"url\": \"" + c.first_url + "\",\n")) << c.query;
    }
  }
  EXPECT_EQ(http_get(program_->port(), "/export?batch=1").body, last);
  // The batch ends with page 10,000, so the order of insertion is kept, and neither a comma nor a
  // line break follows the last element.
  EXPECT_TRUE(http_get(program_->port(), "/export").body.ends_with(
      "  {\n    \"url\": \"https://p.example/10000\",\n    \"title\": \"Page 10000\",\n    \"note\": \"\"\n  }\n]"));
}

}  // namespace
}  // namespace bracken::testing
