/*
 * Feeds hand-built Request values straight to the dispatcher and compares status, headers and
 * body, with no socket involved. Tests that dispatch use the fixture, which prepares a store
 * before each one, while the lane, id, JSON and pagination checks need none and are plain TESTs.
 * Order matters for the CSRF token: dispatch_request settles it, and _get_csrf_token and
 * _csrf_field then report that same value, so they are read after the dispatch. Most behaviour is
 * pinned by case tables whose failure messages name the row.
 */
#include "web/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "web/templates.hpp"

namespace bracken::web {
namespace {

using ::testing::HasSubstr;

// home_ is a member, so it exists before SetUp calls init_db and is destroyed after the test body
// has finished with the store.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { store::init_db(); }
  testing::ScopedHome home_;

  // An empty token or cookie leaves the field or cookie out altogether, so "" in a case table
  // tests absence, not an empty value.
  static Request post(std::string path, std::string token, std::string cookie) {
    Request r;
    r.method = "POST";
    r.path = std::move(path);
    if (!token.empty()) r.body.add("_csrf", token);
    if (!cookie.empty()) r.cookies["_csrf"] = cookie;
    return r;
  }
};

TEST_F(DispatchTest, FreshTokenIsSetAsCookieAndInTheHiddenField) {
  Request r;
  r.path = "/nowhere";
  Response resp = dispatch_request(r);
  const std::string token = _get_csrf_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*resp.headers.get("Set-Cookie"), "_csrf=" + token + "; SameSite=Strict; HttpOnly; Path=/");
  EXPECT_EQ(_csrf_field(), R"(<input type="hidden" name="_csrf" value=")" + token + R"(">)");

  // A cookie the browser sends back is kept as the token, unchanged.
  r.cookies["_csrf"] = "abc\"><script>";
  // The same Request is sent again, now with a cookie, and the token from the first dispatch is
  // replaced. The token stays raw because it is what the posted field is compared with; the
  // escaping belongs to the markup, and a browser undoes it before posting.
  dispatch_request(r);
  EXPECT_EQ(_get_csrf_token(), "abc\"><script>");
  EXPECT_EQ(_csrf_field(), R"(<input type="hidden" name="_csrf" value="abc&quot;&gt;&lt;script&gt;">)");
}

TEST_F(DispatchTest, PostNeedsMatchingCookieAndField) {
  struct Case { std::string path, field, cookie; int status; };
  // The accepted row uses an unknown path, so passing the token check shows up as 404 without
  // running a handler. The same path with a bad token gives 403, which proves the check comes
  // before routing.
  const Case cases[] = {
      {"/nowhere", "tok", "tok", 404},     // valid token, unknown path
      {"/nowhere", "bad", "tok", 403},     // invalid token wins over the unknown path
      {"/add", "", "tok", 403},            // no field
      {"/add", "tok", "", 403},            // no cookie: a fresh token never matches
      {"/add", "tok ", "tok", 403},        // any difference fails
      {"/add", "TOK", "tok", 403},
  };
  for (const auto& c : cases) {
    Response resp = dispatch_request(post(c.path, c.field, c.cookie));
    EXPECT_EQ(resp.status, c.status) << c.path << " " << c.field << "/" << c.cookie;
    if (c.status == 403) {
      EXPECT_THAT(resp.body, HasSubstr("<h1>403 Forbidden</h1><p>Invalid or missing CSRF token.</p>"));
    }
  }
}

TEST_F(DispatchTest, RoutesByExactPathAndParsesParameters) {
  struct Case { std::string method, path; int status; };
  // 400 means a prefix route matched but the rest of the path was unusable: "/edit/12/x" leaves
  // "12/x", which is no id. 404 means no route matched, as for "/edit" without its slash, a
  // different letter case or a method with no route.
  const Case cases[] = {
      {"GET", "/edit/abc", 400}, {"GET", "/edit/", 400},     {"GET", "/edit/12/x", 400},
      {"GET", "/edit/1.5", 400}, {"GET", "/tags/", 400},     {"GET", "/pages/", 404},
      {"GET", "/Pages", 404},    {"GET", "/unknown", 404},   {"PUT", "/", 404},
      {"GET", "/edit", 404},     {"GET", "/subscriptions/browse/x", 400},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(dispatch_request(r).status, c.status) << c.method << " " << c.path;
  }
}

// Routes that may wait on the network or on long local work take the slow lane; everything
// else, unknown paths and a GET of a path that blocks only on POST included, the quick one.
TEST(RequestLane, FollowsTheRouteTable) {
  struct Case { const char* method; const char* path; http::Lane lane; };
  const Case cases[] = {
      {"POST", "/add", http::Lane::slow},
      {"POST", "/add/manual", http::Lane::slow},
      {"GET", "/bookmark", http::Lane::slow},
      {"POST", "/import", http::Lane::slow},
      {"GET", "/", http::Lane::quick},
      {"GET", "/add", http::Lane::quick},
      {"GET", "/pages", http::Lane::quick},
      {"GET", "/style", http::Lane::quick},
      {"GET", "/about", http::Lane::quick},
      {"GET", "/api/sites", http::Lane::quick},
      {"GET", "/import", http::Lane::quick},
      {"POST", "/subscriptions/sync/3", http::Lane::quick},
      {"POST", "/subscriptions/add", http::Lane::quick},  // the mesh fetch runs as a job
      {"GET", "/subscriptions/browse/7", http::Lane::quick},
      {"GET", "/nowhere", http::Lane::quick},
      {"POST", "/Add", http::Lane::quick},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(request_lane(r), c.lane) << c.method << " " << c.path;
  }
}

// The whole string must be one optional sign followed by decimal digits. Blanks are not trimmed,
// so " 1" fails, and a partly numeric "1x" gives no value, not 1.
TEST(ExtractId, SignedDecimalOnly) {
  EXPECT_EQ(extract_id("007"), 7);
  EXPECT_EQ(extract_id("-3"), -3);
  EXPECT_EQ(extract_id("+4"), 4);
  for (const char* bad : {"", "-", "abc", "1x", " 1", "1 ", "12/x", "+-1", "0x1"})
    EXPECT_FALSE(extract_id(bad)) << bad;
}

TEST_F(DispatchTest, SecurityHeadersByContentType) {
  Request request;
  request.path = "/nowhere";
  Response html = dispatch_request(request);
  EXPECT_NE(html.headers.get("Content-Security-Policy"), nullptr);

  // Builders' records pass through the same header step: check the order the dispatcher sets.
  Response redirect = _redirect("/pages");
  // The builder itself sets nothing but Location; the cookie and the security headers are added
  // during dispatch.
  ASSERT_EQ(redirect.headers.entries().size(), 1u);
  EXPECT_EQ(redirect.headers.entries()[0].first, "Location");
  // The exact count also shows that the content type is not among these entries: Response keeps it
  // in its own content_type member.
  EXPECT_EQ(html.headers.entries().size(), 4u);
  EXPECT_EQ(html.headers.entries()[0].first, "Set-Cookie");
  EXPECT_EQ(html.headers.entries()[1].first, "X-Frame-Options");
  EXPECT_EQ(html.headers.entries()[2].first, "X-Content-Type-Options");
  EXPECT_EQ(html.headers.entries()[3].first, "Content-Security-Policy");
  EXPECT_EQ(*html.headers.get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
            "img-src * data:; frame-ancestors 'none'; form-action 'self'; base-uri 'self'");
}

// _redirect keeps targets within this site. A target starting with "//" looks like a path, but a
// browser reads it as another host, so it falls back to "/" just as a full URL does.
TEST_F(DispatchTest, Builders) {
  EXPECT_EQ(*_redirect("/pages").headers.get("Location"), "/pages");
  EXPECT_EQ(*_redirect("//evil.example/x").headers.get("Location"), "/");
  EXPECT_EQ(*_redirect("https://evil.example/").headers.get("Location"), "/");
  EXPECT_EQ(_redirect("/x").status, 302);
  EXPECT_TRUE(_redirect("/x").body.empty());

  Response err = _error(404);
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.content_type, "text/html; charset=utf-8");
  EXPECT_THAT(err.body, HasSubstr("<hr>\n<h1>404</h1>\n</body>"));

  Response text = _text_response("hi", 201);
  EXPECT_EQ(text.content_type, "text/plain");
  EXPECT_EQ(text.status, 201);
}

TEST(JsonText, IndentOrderAndEscapes) {
  nlohmann::ordered_json doc;
  doc["name"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  doc["sites"] = nlohmann::ordered_json::array();
  doc["all"] = {1, "x"};
  doc["empty"] = nlohmann::ordered_json::object();
  EXPECT_EQ(json_text(doc),
            "{\n"
            "  \"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
            "  \"sites\": [],\n"
            "  \"all\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(json_text(nlohmann::ordered_json::array()), "[]");
  // Bytes that are not UTF-8 never make the writer fail.
  EXPECT_EQ(json_text(nlohmann::ordered_json("a\xFF")), "\"a\\ufffd\"");
}

TEST(Pagination, PageNumberFromQuery) {
  struct Case { const char* value; long long page; };
  // A null value means the field is absent. Zero, negative and non-numeric values fall back to 1
  // and blanks are trimmed, but there is no upper limit here: 999999 passes through.
  const Case cases[] = {{nullptr, 1}, {"0", 1}, {"-4", 1}, {"abc", 1}, {" 3 ", 3}, {"2", 2}, {"999999", 999999}};
  for (const auto& c : cases) {
    FormFields q;
    if (c.value) q.add("p", c.value);
    EXPECT_EQ(_paginate(q), c.page) << (c.value ? c.value : "absent");
  }
  FormFields other{{"page", "5"}};
  EXPECT_EQ(_paginate(other, "page"), 5);
}

TEST(Pagination, NavigationMarkup) {
  // The total is rounded up to whole pages, so 25 items give 3 and 10 items give a single page and
  // no markup. The base URL already has a query, so the page number is joined with "&"; "/pages"
  // gets "?". Page 9 of 3 is not pulled back into range: it links to 8 and has no next.
  EXPECT_EQ(_page_nav(2, 25, "/?q=x"),
            R"(<p class="pagination"><a href="/?q=x&p=1">&laquo; prev</a> | page 2 of 3 | )"
            R"(<a href="/?q=x&p=3">next &raquo;</a></p>)");
  EXPECT_EQ(_page_nav(1, 10, "/pages"), "");
  EXPECT_EQ(_page_nav(9, 25, "/pages"),
            R"(<p class="pagination"><a href="/pages?p=8">&laquo; prev</a> | page 9 of 3</p>)");
  EXPECT_EQ(_page_nav(1, 51, "/pages", BROWSE_PER_PAGE),
            R"(<p class="pagination">page 1 of 2 | <a href="/pages?p=2">next &raquo;</a></p>)");
}

}  // namespace
}  // namespace bracken::web
