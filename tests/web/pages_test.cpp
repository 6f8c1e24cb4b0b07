/*
 * Runs the page list, bulk action, edit, delete and tag handlers against a real store, then checks
 * both the returned markup and the rows left behind. A test usually inserts pages through
 * add_page, calls a handler with a form, and reads the result back through committed, whose
 * separate connection cannot see uncommitted work. Tags are state shared between pages: dropping a
 * tag from a page leaves its row in place until a cleanup, so many tests compare the whole tags
 * table as well as one page's tags. One test goes further and follows links from the tag index
 * through target splitting and the dispatcher, imitating a browser.
 */
#include "web/pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/handler_test.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/store.hpp"
#include "http/http.hpp"
#include "web/dispatch.hpp"
#include "support/temp_dir.hpp"
#include "web/templates.hpp"
#include "util/text.hpp"
#include "store/tags.hpp"

namespace bracken::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Strings = std::vector<std::string>;


class PagesTest : public testing::HandlerTest {
 protected:

  // Inserts directly, so no handler can reject or rewrite the values. The id is read on the
  // inserting connection, and the commit has to precede _set_page_tags, which works on a
  // connection of its own here and could not see an uncommitted page.
  static long long add_page(const std::string& url, const std::string& title = "", const std::string& note = "",
                            const std::string& tags = "") {
    auto conn = store::get_db();
    conn->run("INSERT INTO pages (url, title, body, note) VALUES (?, ?, 'body', ?)", url, title, note);
    const long long id = conn->last_insert_rowid();
    conn->commit();
    if (!tags.empty()) store::_set_page_tags(id, tags);
    return id;
  }
  // What the file holds, read on a connection of its own (committed data only).
  static Strings committed(const std::string& sql) {
    store::Connection c(store::DATABASE());
    return c.query<std::string>(sql);
  }
  static Strings all_tags() { return committed("SELECT name FROM tags ORDER BY name"); }
  static long long page_count() { return std::stoll(committed("SELECT count(*) FROM pages").at(0)); }

  // Repeats the "ids" field once per id, as ticked checkboxes sharing a name are submitted. An
  // empty action leaves the field out, and the pairs in more are added last.
  static FormFields bulk(const Strings& ids, const std::string& action,
                         std::initializer_list<std::pair<std::string, std::string>> more = {}) {
    FormFields f;
    for (const auto& id : ids) f.add("ids", id);
    if (!action.empty()) f.add("action", action);
    for (const auto& [k, v] : more) f.add(k, v);
    return f;
  }

};

TEST(ParseTagString, SplitsTrimsDropsEmptiesLowerCasesAndCollapses) {
  struct Case { std::string input; Strings tags; };
  const Case cases[] = {
      {"Solar, mesh, , MESH", {"solar", "mesh"}},
      {"  solar power ,a/b/c,  x  ", {"solar power", "a/b/c", "x"}},
      {",, ,\t,", {}},
      {"", {}},
      {"\xC2\xA0nbsp\xE3\x80\x80, tab\t", {"nbsp", "tab"}},  // Unicode blanks are stripped too
      {"Ä, ÖL, Café, café", {"ä", "öl", "café"}},
      {"İ, ΟΔΟΣ, ΣΑ, Σ", {"i\xCC\x87", "οδος", "σα", "σ"}},  // dotted I; final sigma only at word end
  };
  for (const auto& c : cases) EXPECT_EQ(store::_parse_tag_string(c.input), c.tags) << c.input;
}

TEST_F(PagesTest, PageTagsComeInCodePointOrder) {
  // Code point order puts "ä" (U+00E4) after "z" (U+007A), where a dictionary order would put it
  // next to "a". The input "Ä" was lower-cased on saving.
  const long long id = add_page("https://a.example/", "A", "", "b, Ä, z, a");
  EXPECT_EQ(store::_get_page_tags(id), (Strings{"a", "b", "z", "ä"}));
}

// Given a connection, _set_page_tags joins the caller's transaction and leaves the commit to the
// caller, so tags can be saved or dropped together with other changes. Without one it commits by
// itself. Either way the given list replaces the page's former tags.
TEST_F(PagesTest, SetPageTagsCommitsOnlyWithItsOwnConnection) {
  const long long id = add_page("https://a.example/");
  {
    auto conn = store::get_db();
    store::_set_page_tags(id, "kept, back", &*conn);
    EXPECT_EQ(store::_get_page_tags(id, &*conn), (Strings{"back", "kept"}));
    EXPECT_TRUE(all_tags().empty());  // the caller has not committed
  }  // given back: rolled back
  EXPECT_TRUE(all_tags().empty());

  store::_set_page_tags(id, "one, two");
  EXPECT_EQ(all_tags(), (Strings{"one", "two"}));
  store::_set_page_tags(id, "two, three");
  EXPECT_EQ(store::_get_page_tags(id), (Strings{"three", "two"}));
  EXPECT_EQ(all_tags(), (Strings{"one", "three", "two"}));  // "one" stays until a cleanup

  auto conn = store::get_db();
  store::_cleanup_orphaned_tags(*conn);
  EXPECT_EQ(all_tags(), (Strings{"one", "three", "two"}));  // the cleanup does not commit
  conn->commit();
  EXPECT_EQ(all_tags(), (Strings{"three", "two"}));
}

TEST_F(PagesTest, TagsForAMissingPageFailAndLeaveNothing) {
  // The tag row and its link to the page succeed or fail together: linking to page 999 fails, and
  // "ghost" must not remain as a tag without a page.
  EXPECT_THROW(store::_set_page_tags(999, "ghost"), store::Error);
  EXPECT_TRUE(all_tags().empty());
  store::_set_page_tags(999, " , ");  // nothing to link: nothing fails
}

TEST_F(PagesTest, BulkRetag) {
  struct Case { std::string tags, mode; Strings first, second; };
  // Page a starts with tag c and page b with d, so adding "b, A" gives a, b, c and a, b, d. A
  // value of blanks counts as no input and changes nothing even with replace, while " , ," is
  // input that parses to an empty list, so replace clears the tags.
  const Case cases[] = {
      {"b, A", "add", {"a", "b", "c"}, {"a", "b", "d"}},
      {"b, A", "", {"a", "b", "c"}, {"a", "b", "d"}},  // no mode: add
      {"x", "replace", {"x"}, {"x"}},
      {"x, X", "other", {"x"}, {"x"}},  // any mode but add replaces
      {"  ", "add", {"c"}, {"d"}},      // blank tags change nothing
      {"", "replace", {"c"}, {"d"}},
      {" , ,", "replace", {}, {}},      // commas only take every tag off
  };
  for (const auto& c : cases) {
    // Each case gets its own home and store, so tags left by one row cannot satisfy or spoil the
    // next.
    testing::ScopedHome home;
    store::init_db();
    const long long a = add_page("https://a.example/", "A", "", "c");
    const long long b = add_page("https://b.example/", "B", "", "d");
    FormFields f = bulk({std::to_string(a), std::to_string(b)}, "retag");
    if (!c.tags.empty()) f.add("bulk_tags", c.tags);
    if (!c.mode.empty()) f.add("tag_mode", c.mode);

    const Response r = handle_bulk_action(f);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(*r.headers.get("Location"), "/pages");
    EXPECT_EQ(store::_get_page_tags(a), c.first) << c.tags << "/" << c.mode;
    EXPECT_EQ(store::_get_page_tags(b), c.second) << c.tags << "/" << c.mode;
    // The tags table must equal the union of what both pages carry: {a, b, c} and {a, b, d} give
    // {a, b, c, d}. Sorting comes first because std::unique drops only adjacent duplicates, and
    // all_tags returns sorted names.
    Strings carried = c.first;  // orphans are cleaned up
    carried.insert(carried.end(), c.second.begin(), c.second.end());
    std::sort(carried.begin(), carried.end());
    carried.erase(std::unique(carried.begin(), carried.end()), carried.end());
    EXPECT_EQ(all_tags(), carried) << c.tags << "/" << c.mode;
  }
}

// A selected page deleted meanwhile (in another tab): nothing is retagged, and the answer is
// the page list saying why.
TEST_F(PagesTest, BulkRetagWithAMissingPageChangesNothingAndSaysSo) {
  const long long a = add_page("https://a.example/", "A", "", "c");
  const long long b = add_page("https://b.example/", "B", "", "c");
  // The missing id sits between two existing ones, so a page handled before the failure would show
  // up as changed. Both modes run on the same pages, which works because neither may alter them.
  for (const std::string mode : {"replace", "add"}) {
    const auto f = bulk({std::to_string(a), "999", std::to_string(b)}, "retag", {{"bulk_tags", "x"}, {"tag_mode", mode}});
    const Response r = handle_bulk_action(f);
    EXPECT_EQ(r.status, 409) << mode;
    EXPECT_THAT(r.body, HasSubstr("<h1>indexed pages (2)</h1><p class=\"success\">Some of the selected pages no longer "
                                 "exist, so no page was retagged.</p>"))
        << r.body;
    EXPECT_EQ(store::_get_page_tags(a), Strings{"c"}) << mode;
    EXPECT_EQ(store::_get_page_tags(b), Strings{"c"}) << mode;
    EXPECT_EQ(all_tags(), Strings{"c"}) << mode;
  }
}

TEST_F(PagesTest, BulkIdsMustBeWholeNumbers) {
  const long long a = add_page("https://a.example/", "A");
  // A valid id comes before the bad one and the delete is already confirmed, so the surviving page
  // shows that one malformed id stops the whole batch and not just its own entry.
  for (const std::string bad : {"abc", "1.0", "0x1", "1 2", "--1"}) {
    const auto f = bulk({std::to_string(a), bad}, "delete", {{"confirmed", "1"}});
    EXPECT_EQ(handle_bulk_action(f).status, 400) << bad;
  }
  EXPECT_EQ(page_count(), 1);
  // Blanks around a number and a sign are fine.
  EXPECT_EQ(handle_bulk_action(bulk({" +" + std::to_string(a) + " "}, "delete", {{"confirmed", "1"}})).status, 302);
  EXPECT_EQ(page_count(), 0);
}

// Deleting takes two posts: the first answers with a confirmation page and changes nothing, the
// second repeats the ids with confirmed set to 1 and does the work.
TEST_F(PagesTest, BulkDeleteConfirmsThenDeletes) {
  const long long a = add_page("https://a.example/", "A", "", "shared, only-a");
  const long long b = add_page("https://b.example/", "", "", "shared");  // title-less: listed by URL
  const long long c = add_page("https://c.example/", "C", "", "shared");
  {
    auto conn = store::get_db();
    // A link row hanging on page a, to check later that deleting the page takes its links along.
    conn->run("INSERT INTO links (page_id, url, label) VALUES (?, 'https://x.example/', 'x')", a);
    conn->commit();
  }
  const std::string sa = std::to_string(a), sb = std::to_string(b);

  // Without confirmation: the server's own confirmation page, nothing changed.
  Response r = handle_bulk_action(bulk({sb, "999", sa}, "delete"));
  EXPECT_EQ(r.status, 200);
  // The form sent b, 999, a, yet the page lists a before b and counts 2: the entries come from the
  // pages found in the store, not from the submitted list.
  EXPECT_THAT(r.body, HasSubstr("<h1>confirm delete</h1><p>Remove the following 2 pages?</p><ul>"
                               "<li><b>A</b><br><small>https://a.example/</small></li>"
                               "<li><b>https://b.example/</b><br><small>https://b.example/</small></li></ul>"));
  // The form carries everything the second post needs: the token, the ids that were found, the
  // action and confirmed=1. The missing 999 is not carried over.
  EXPECT_THAT(r.body, HasSubstr(R"(<form method="post" action="/pages/bulk">)" + _csrf_field() +
                                   R"(<input type="hidden" name="ids" value=")" + sa +
                                   R"("><input type="hidden" name="ids" value=")" + sb +
                                   R"("><input type="hidden" name="action" value="delete"><input type="hidden" name="confirmed" value="1">)"
                                   R"(<button type="submit">yes, delete 2 pages</button></form> <a href="/pages">cancel</a>)"));
  EXPECT_EQ(page_count(), 3);

  // The value counts, not the presence of the field: confirmed=0 still leads to the confirmation
  // page. With a single id the wording switches to the singular.
  r = handle_bulk_action(bulk({sa}, "delete", {{"confirmed", "0"}}));
  EXPECT_THAT(r.body, HasSubstr("<p>Remove the following 1 page?</p>"));
  EXPECT_THAT(r.body, HasSubstr("yes, delete 1 page</button>"));

  // Only missing ids: straight back to the list.
  r = handle_bulk_action(bulk({"998", "999"}, "delete"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(*r.headers.get("Location"), "/pages");

  // Here the missing 999 is ignored and the other two pages are deleted, unlike a retag, which
  // refuses the whole batch with 409.
  r = handle_bulk_action(bulk({sa, sb, "999"}, "delete", {{"confirmed", "1"}}));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(*r.headers.get("Location"), "/pages");
  EXPECT_EQ(committed("SELECT url FROM pages"), Strings{"https://c.example/"});
  EXPECT_TRUE(committed("SELECT url FROM links").empty());
  // "only-a" lost its last page and is cleaned up; "shared" stays because page c still carries it.
  EXPECT_EQ(all_tags(), Strings{"shared"});
  EXPECT_EQ(store::_get_page_tags(c), Strings{"shared"});
}

TEST_F(PagesTest, BulkWithoutIdsOrWithAnotherActionChangesNothing) {
  const long long a = add_page("https://a.example/", "A", "", "t");
  // No ids, an unknown action and no action at all end in the same redirect. The first form is a
  // confirmed delete, so the remaining page shows that an empty selection does not mean every
  // page.
  for (const auto& f : {bulk({}, "delete", {{"confirmed", "1"}}), bulk({std::to_string(a)}, "frobnicate"),
                        bulk({std::to_string(a)}, "")}) {
    const Response r = handle_bulk_action(f);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(*r.headers.get("Location"), "/pages");
  }
  EXPECT_EQ(page_count(), 1);
  EXPECT_EQ(store::_get_page_tags(a), Strings{"t"});
}

TEST_F(PagesTest, ListShowsItemsNoteTagsAndTheBulkForm) {
  add_page("https://old.example/", "Old");
  const long long id = add_page("https://new.example/p?a=1&b=2", "New", "why", "solar, c#");
  const std::string s = std::to_string(id);
  const Response r = handle_pages(FormFields{});
  EXPECT_EQ(r.status, 200);
  const std::string& b = r.body;
  EXPECT_THAT(b, HasSubstr("<h1>indexed pages (2)</h1><form method=\"post\" action=\"/pages/bulk\">" + _csrf_field() +
                              R"(<p><label><input type="checkbox" id="select-all"> select all</label></p><ul><li>)"));
  // The row is matched as one unbroken string, which pins the order of its parts. "#" must be
  // percent-encoded in the href, or a browser would take the rest as a fragment, while the label
  // shows the plain name. "&" in the URL is escaped both in the attribute and in the text.
  EXPECT_THAT(b, HasSubstr(R"(<li><label><input type="checkbox" name="ids" value=")" + s + R"("> New</label> — <em>why</em> )"
                          R"(<a href="/tags/c%23">[c#]</a> <a href="/tags/solar">[solar]</a> )"
                          R"(<small>(<a href="https://new.example/p?a=1&amp;b=2" rel="noreferrer noopener">https://new.example/p?a=1&amp;b=2</a>)</small> )"
                          R"(<a href="/edit/)" + s + R"(">edit</a> <a href="/delete/)" + s + R"(">remove</a> )"
                          R"(<a href="/read/)" + s + R"(">read</a></li>)"));
  // No note, no tags: neither part.
  EXPECT_THAT(b, HasSubstr(R"(> Old</label> <small>(<a href="https://old.example/")"));
  // Newest first.
  EXPECT_LT(b.find("> New</label>"), b.find("> Old</label>"));
  EXPECT_THAT(b, HasSubstr(R"(<button type="submit" name="action" value="delete" id="bulk-delete">delete selected</button>)"));
  EXPECT_THAT(b, HasSubstr(R"(<option value="replace">replace tags</option></select> <button type="submit" name="action" value="retag">retag selected</button></p></details></form><script>)"));
  EXPECT_THAT(b, HasSubstr("'Delete ' + n + ' selected page' + (n === 1 ? '' : 's') + '?'"));
  EXPECT_THAT(b, HasSubstr(R"(</script><p><a href="/export">export</a> | <a href="/import">import</a></p><a href="/">back</a>)"));
  // Two pages fit on one list page, so there is no navigation, and the message paragraph is left
  // out because the query has no msg.
  EXPECT_THAT(b, Not(HasSubstr("class=\"pagination\"")));
  EXPECT_THAT(b, Not(HasSubstr("class=\"success\"")));
}

// A manual entry may save any scheme: only http and https become links, the rest is text.
TEST_F(PagesTest, OnlyHttpUrlsBecomeLinks) {
  // The expected text starts at "<small>(" so that an anchor in front of a rejected scheme would
  // break the match. The scheme is compared without regard to case, but the URL is shown as
  // stored.
  struct Case { std::string url, shown; };
  const Case cases[] = {
      {"https://a.example/", R"(<small>(<a href="https://a.example/" rel="noreferrer noopener">https://a.example/</a>)</small>)"},
      {"HTTP://b.example/", R"(<small>(<a href="HTTP://b.example/" rel="noreferrer noopener">HTTP://b.example/</a>)</small>)"},
      {"javascript:alert(1)", "<small>(javascript:alert(1))</small>"},
      {"data:text/html,<script>x</script>", "<small>(data:text/html,&lt;script&gt;x&lt;/script&gt;)</small>"},
      {"ftp://c.example/f", "<small>(ftp://c.example/f)</small>"},
      {"reticulum:0123456789abcdef0123456789abcdef", "<small>(reticulum:0123456789abcdef0123456789abcdef)</small>"},
  };
  for (const auto& c : cases) add_page(c.url, "T", "", "t");
  // The page list and the tag page both show URLs, so each must apply the rule.
  const std::string list = handle_pages({}).body;
  const std::string tag = handle_tag_browse("t", {}).body;
  for (const auto& c : cases) {
    EXPECT_THAT(list, HasSubstr(c.shown)) << c.url;
    EXPECT_THAT(tag, HasSubstr(c.shown)) << c.url;
  }
  for (const std::string& body : {list, tag}) {
    EXPECT_THAT(body, Not(HasSubstr("href=\"javascript:")));
    EXPECT_THAT(body, Not(HasSubstr("href=\"data:")));
    EXPECT_THAT(body, Not(HasSubstr("href=\"ftp:")));
  }
}

// What a browser sends for a link with a path-absolute href, after the URL rules browsers
// follow: surrounding controls and blanks stripped, tabs and line breaks dropped, "\\" read as
// "/", dot segments ("." and "..", also written %2e) resolved, and the bytes a path cannot hold
// as they are percent-encoded.
std::string browser_target(std::string href) {
  while (!href.empty() && static_cast<unsigned char>(href.front()) <= 0x20) href.erase(0, 1);
  while (!href.empty() && static_cast<unsigned char>(href.back()) <= 0x20) href.pop_back();
  // These characters vanish wherever they stand, so a tag such as "tab\tin" survives only if its
  // link percent-encodes the tab.
  std::erase_if(href, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  // The fragment goes first because a "?" after "#" belongs to it: "/tags/a#b?c" leaves "/tags/a"
  // and no query. The query is split off before the backslash and dot rules, which apply to the
  // path alone.
  if (const auto hash = href.find('#'); hash != std::string::npos) href.resize(hash);
  std::string query;
  if (const auto q = href.find('?'); q != std::string::npos) {
    query = href.substr(q);
    href.resize(q);
  }
  std::replace(href.begin(), href.end(), '\\', '/');

  std::vector<std::string> segments;
  // Starts at 1 to skip the leading slash, so href must be path-absolute. Empty segments are kept:
  // "/tags//" splits into "tags", "" and "" and is put back together unchanged.
  for (std::size_t start = 1;;) {
    const auto slash = href.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string segment = href.substr(start, last ? std::string::npos : slash - start);
    const std::string lower = util::ascii_lower(segment);
    if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      // At the root there is nothing to remove and ".." has no effect. As the last segment it
      // leaves an empty one behind, which keeps the trailing slash: "/tags/.." first drops "tags",
      // then becomes "/".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (lower == "." || lower == "%2e") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string target;
  for (const auto& segment : segments) {
    target += '/';
    for (const char c : segment) {
      const auto u = static_cast<unsigned char>(c);
      // "%" is not in the set, so escapes already in the link pass through and are not encoded
      // twice. The cast to unsigned char matters because bytes of UTF-8 text may be negative as
      // char and would then miss the 0x7F test.
      if (u <= 0x20 || u >= 0x7F || std::string_view("\"#<>?`{}").find(c) != std::string_view::npos) {
        target += fmt::format("%{:02X}", u);
      } else {
        target += c;
      }
    }
  }
  return target + query;
}

// "&amp;" is replaced last: "&amp;lt;" stands for the text "&lt;", and decoding the ampersand
// first would turn it into "<".
std::string html_unescape(std::string text) {
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#x27;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (std::size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, entity.size(), plain);
  }
  return text;
}

// Every tag name reaches its own page through its link: the href as the tag index writes it,
// sent the way a browser sends it, through the front end's target splitting and the dispatcher.
TEST_F(PagesTest, EveryTagNameRoundTripsThroughItsLink) {
  // The names hold what a link can lose or change on the way: dot segments plain and
  // percent-encoded, slashes at either end, "#" and "?", text that looks like an escape,
  // backslashes, control characters and outer blanks.
  const std::string names[] = {
      "solar",    "solar punk", "café",       "日本語",  "a+b",     "<b>&\"'",  "x=1&y=2",  "...",
      ".net",     "rock;roll",  ";",          "semi;",   ";x",      ".",        "..",       "a/../b",
      "a/./b",    "a/b",        "/lead",      "trail/",  "/",       "//",       "../x",     "x/..",
      "x/.",      "./x",        "%2e%2e",     ".%2e",    "%2e",     "%2f",      "50%",      "%",
      "c#",       "#",          "what?",      "?",       "back\\x", "\\",       "tab\tin", "new\nline",
      "trailing ", " leading",  "a  b",       "del\x7f", "{`|^}",   "a%20b",    "[x]",      "@:!$*()",
  };
  {
    // The rows are written directly because _parse_tag_string would strip names such as " leading"
    // and "trailing " before they were stored.
    auto conn = store::get_db();
    int n = 0;
    for (const std::string& name : names) {
      conn->run("INSERT INTO pages (url, title) VALUES (?, 'T')", "https://t.example/" + std::to_string(++n));
      // Read before the tag is inserted, since that insert changes last_insert_rowid; the call in
      // the page_tags line below then yields the tag's id.
      const long long page = conn->last_insert_rowid();
      conn->run("INSERT INTO tags (name) VALUES (?)", name);
      conn->run("INSERT INTO page_tags (page_id, tag_id) VALUES (?, ?)", page, conn->last_insert_rowid());
    }
    conn->commit();
  }
  const std::string index = handle_tags().body;
  for (const std::string& name : names) {
    // Finds the entry by its link text, then searches backwards for the nearest link start; 9 is
    // the length of <a href=" and so lands on the first character of the address.
    const auto text = index.find("\">" + web::esc(name) + "</a> (1)</li>");
    ASSERT_NE(text, std::string::npos) << name;
    const auto href = index.rfind("<a href=\"", text) + 9;
    // The HTML entities are decoded before the URL rules apply, in the order a browser handles an
    // attribute.
    const std::string target = browser_target(html_unescape(index.substr(href, text - href)));

    const http::Target split = http::split_target(target);
    Request request;
    request.path = split.path;
    request.query = http::form_decode(split.query);
    const Response r = dispatch_request(request);
    EXPECT_EQ(r.status, 200) << name << " -> " << target;
    // The heading and the count show which tag was reached. Status alone would not do, because
    // browsing a name no page carries still renders a page, with a count of 0.
    EXPECT_THAT(r.body, HasSubstr("<h1>tag: " + web::esc(name) + "</h1><p>1 page(s)</p>")) << name << " -> " << target;
  }
}

TEST_F(PagesTest, EveryUserValueIsEscaped) {
  // Holds the characters that matter in HTML text and attributes. It has no comma, capitals or
  // outer blanks, so used as a tag it is stored as one name, unchanged.
  const std::string evil = "<script>\"x'&";
  const std::string shown = "&lt;script&gt;&quot;x&#x27;&amp;";
  const long long id = add_page("https://e.example/" + evil, evil, evil, evil);
  {
    auto conn = store::get_db();
    // add_page does not fill the summary, so it is set here for the edit form to show.
    conn->run("UPDATE pages SET summary = ? WHERE id = ?", evil, id);
    conn->commit();
  }
  FormFields q;
  q.add("msg", evil);
  // The checks after the loop pick entries by position, 0 for the page list and 4 for the tag
  // page, so the order must stay.
  const Response responses[] = {handle_pages(q), handle_edit_form(id), handle_delete_confirm(id), handle_tags(),
                                handle_tag_browse(evil, {}),
                                handle_bulk_action(bulk({std::to_string(id)}, "delete"))};
  for (const auto& r : responses) {
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, Not(HasSubstr(evil))) << r.body;
    EXPECT_THAT(r.body, HasSubstr(shown)) << r.body;
  }
  EXPECT_THAT(responses[0].body, HasSubstr("<p class=\"success\">" + shown + "</p>"));
  // In a tag link these characters are HTML-escaped but not percent-encoded; the browser encodes
  // them when it sends the request. "#" and "?" would cut the path short, so the link encodes
  // those itself.
  EXPECT_THAT(responses[0].body, HasSubstr("<a href=\"/tags/" + shown + "\">[" + shown + "]</a>"));
  EXPECT_THAT(responses[4].body, HasSubstr("<h1>tag: " + shown + "</h1><p>1 page(s)</p>"));
}

TEST_F(PagesTest, EditFormShowsTheStoredValues) {
  const long long id = add_page("https://a.example/", "Title", "Note", "b, a");
  {
    auto conn = store::get_db();
    conn->run("UPDATE pages SET summary = 'Sum' WHERE id = ?", id);
    conn->commit();
  }
  const std::string s = std::to_string(id);
  const Response r = handle_edit_form(id);
  EXPECT_EQ(r.status, 200);
  // The tags come back as one comma-separated line in sorted order, so "b, a" is shown as "a, b"
  // and can be posted again as it stands.
  EXPECT_THAT(r.body, HasSubstr("<h1>edit page</h1><p><b>Title</b><br><small>https://a.example/</small></p>"
              "<form method=\"post\" action=\"/edit/" + s + "\">" + _csrf_field() +
              R"(<label>Title:</label><br><input name="title" value="Title" size="60"><br><br>)"
              R"(<label>Summary (shown in search results):</label><br><textarea name="summary" rows="3" cols="60">Sum</textarea><br><br>)"
              R"(<label>Note (why you saved this):</label><br><input name="note" value="Note" size="50"><br><br>)"
              R"(<label>Tags (comma-separated):</label><br><input name="tags" value="a, b" size="50"> <small>(tag: private to keep private)</small><br><br>)"
              R"(<button type="submit">save</button></form><a href="/pages">back</a>)"));
  EXPECT_EQ(handle_edit_form(999).status, 404);
  EXPECT_EQ(handle_delete_confirm(999).status, 404);
}

TEST_F(PagesTest, EditSubmitSavesStrippedValuesAndTags) {
  const long long id = add_page("https://a.example/", "Old", "old note", "gone, kept");
  const Response r = handle_edit_submit(
      id, FormFields{{"title", "  New "}, {"summary", " S "}, {"note", "n"}, {"tags", "Kept, Fresh"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(*r.headers.get("Location"), "/pages");
  // In SQL a null operand makes the whole || result null, so the "||" expected after the empty
  // submit also proves that the fields hold empty strings and not nulls.
  EXPECT_EQ(committed("SELECT title || '|' || summary || '|' || note FROM pages"), Strings{"New|S|n"});
  EXPECT_EQ(store::_get_page_tags(id), (Strings{"fresh", "kept"}));
  // The submitted list replaces the old one: "gone" lost its only page and was cleaned up, while
  // "Kept" matches the existing tag once lower-cased.
  EXPECT_EQ(all_tags(), (Strings{"fresh", "kept"}));

  // Emptied fields are stored empty; the title-less page shows by URL on the bulk confirmation.
  handle_edit_submit(id, FormFields{});
  EXPECT_EQ(committed("SELECT title || '|' || summary || '|' || note FROM pages"), Strings{"||"});
  EXPECT_TRUE(all_tags().empty());
  EXPECT_THAT(handle_bulk_action(bulk({std::to_string(id)}, "delete")).body, HasSubstr("<li><b>https://a.example/</b><br><small>https://a.example/</small></li>"));

  // A missing page: without tags nothing happens; with tags the whole edit fails.
  EXPECT_EQ(handle_edit_submit(999, FormFields{{"title", "x"}}).status, 302);
  // The store error leaves the handler as an exception instead of becoming a response, and the new
  // tag "t" is not kept.
  EXPECT_THROW(handle_edit_submit(999, FormFields{{"title", "x"}, {"tags", "t"}}), store::Error);
  EXPECT_TRUE(all_tags().empty());
}

TEST_F(PagesTest, SingleDeleteConfirmsThenDeletes) {
  const long long id = add_page("https://a.example/", "A", "", "only");
  const long long other = add_page("https://b.example/", "B");
  const std::string s = std::to_string(id);
  Response r = handle_delete_confirm(id);
  EXPECT_THAT(r.body, HasSubstr("<h1>confirm delete</h1><p>Remove <b>A</b><br><small>https://a.example/</small></p>"
                               "<form method=\"post\" action=\"/delete/" + s + "\">" + _csrf_field() +
                               R"(<button type="submit">yes, delete</button></form> <a href="/pages">cancel</a>)"));
  // Takes no confirmation field, unlike the bulk action: the confirmation page posts straight to
  // this route.
  r = handle_delete(id);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(*r.headers.get("Location"), "/pages");
  EXPECT_EQ(committed("SELECT url FROM pages"), Strings{"https://b.example/"});
  EXPECT_TRUE(all_tags().empty());
  EXPECT_EQ(handle_delete(999).status, 302);  // nothing there: nothing changes
  EXPECT_EQ(page_count(), 1);
  (void)other;
}

TEST_F(PagesTest, TagIndexAndTagBrowse) {
  // Checked before any page is added, since the hint replaces the list only while there are no
  // tags to show.
  EXPECT_THAT(handle_tags().body, HasSubstr(R"(<p>No tags yet. Add tags when saving or editing pages.</p><a href="/">back</a>)"));
  const long long a = add_page("https://a.example/", "A", "n", "solar, mesh");
  add_page("https://b.example/", "B", "", "solar");
  {
    auto conn = store::get_db();  // a tag no page carries is not listed
    conn->run("INSERT INTO tags (name) VALUES ('orphan')");
    conn->commit();
  }
  EXPECT_THAT(handle_tags().body, HasSubstr(R"(<h1>tags</h1><ul><li><a href="/tags/mesh">mesh</a> (1)</li>)"
                                           R"(<li><a href="/tags/solar">solar</a> (2)</li></ul>)"));

  const std::string body = handle_tag_browse("solar", {}).body;
  EXPECT_THAT(body, HasSubstr("<h1>tag: solar</h1><p>2 page(s)</p><ul><li>B "));
  EXPECT_THAT(body, HasSubstr("<li>A — <em>n</em> <a href=\"/tags/mesh\">[mesh]</a> <a href=\"/tags/solar\">[solar]</a> "
                             R"(<small>(<a href="https://a.example/" rel="noreferrer noopener">https://a.example/</a>)</small></li></ul>)"
                             R"(<a href="/tags">all tags</a> | <a href="/">back</a>)"));
  // Saving lower-cases tag names but browsing does not, so "Solar" finds nothing. An unknown name
  // gives an empty list, not an error.
  for (const std::string name : {"Solar", "nothing"}) {  // names compare exactly
    EXPECT_THAT(handle_tag_browse(name, {}).body, HasSubstr("</h1><p>0 page(s)</p><ul></ul><a href=\"/tags\">")) << name;
  }
  (void)a;
}

TEST_F(PagesTest, TagBrowsePagesByFifty) {
  {
    auto conn = store::get_db();
    for (int i = 1; i <= 51; ++i) conn->run("INSERT INTO pages (url, title) VALUES (?, ?)", "https://p.example/" + std::to_string(i), "P" + std::to_string(i));
    conn->commit();
  }
  // Relies on a fresh store numbering the pages 1 to 51, and on the commit above, because each
  // call works on its own connection.
  for (long long id = 1; id <= 51; ++id) store::_set_page_tags(id, "a?b");
  const std::string first = handle_tag_browse("a?b", {}).body;
  EXPECT_THAT(first, HasSubstr("<p>51 page(s)</p>"));
  // The "?" in the tag is written as %3F, so the one that follows is the real start of the query.
  EXPECT_THAT(first, HasSubstr(R"(<p class="pagination">page 1 of 2 | <a href="/tags/a%3Fb?p=2">next &raquo;</a></p>)"));
  // Newest come first, so page one holds P51 down to P2 and P1 alone moves to page two. The blank
  // after the title matters: without it "<li>P1" would also match P10 to P19.
  EXPECT_THAT(first, HasSubstr("<li>P2 "));
  EXPECT_THAT(first, Not(HasSubstr("<li>P1 ")));
  const std::string second = handle_tag_browse("a?b", FormFields{{"p", "2"}}).body;
  EXPECT_THAT(second, HasSubstr("<ul><li>P1 "));
  EXPECT_THAT(second, HasSubstr(R"(<a href="/tags/a%3Fb?p=1">&laquo; prev</a> | page 2 of 2</p>)"));

  // Pages past the end list nothing, however far past.
  for (const std::string p : {"3", "99999999999999999999"}) {
    // The second value is larger than a 64-bit integer can hold. It must still count as a page
    // past the end, neither wrapping around nor falling back to page 1.
    EXPECT_THAT(handle_tag_browse("a?b", FormFields{{"p", p}}).body, HasSubstr("<ul></ul>")) << p;
    EXPECT_THAT(handle_pages(FormFields{{"p", p}}).body, HasSubstr("<ul></ul>")) << p;
  }
}

}  // namespace
}  // namespace bracken::web
