// fetch_page and index_url over real libcurl and TLS, against a fixture site at 198.51.100.7
// inside a network namespace of this test process (see main at the end). Names are mapped to
// addresses through the resolver seam; the checks on the addresses stay as they are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fetch/errors.hpp"
#include "fetch/fetch.hpp"
#include "library/save.hpp"
#include "fetch/http_client.hpp"
#include "fetch/resolver.hpp"
#include "store/store.hpp"
#ifdef BRACKEN_HAVE_ONNXRUNTIME
#include "semantic/embed.hpp"
#endif
#include "support/fake_hub.hpp"
#include "support/fixture_site.hpp"
#include "support/models.hpp"
#include "support/temp_dir.hpp"

namespace bracken::fetch {
using namespace bracken::library;
using namespace bracken::store;
namespace {

using ::testing::HasSubstr;

using testing::CannedResponse;
using testing::FIXTURE_IPV4;
using testing::FixtureSite;
using testing::TestCa;

// Answers for chosen names, one answer per lookup with the last repeated; everything else
// (IP literals in particular) goes to the system resolver.
class FakeResolver : public Resolver {
 public:
  // Replaces the whole list for the host but leaves its lookup count alone, so set the answers
  // before the first lookup if they should start from the beginning. The outer list must hold at
  // least one answer, because resolve falls back on the last one.
  void answer(const std::string& host, std::vector<std::vector<ResolvedAddress>> answers) {
    std::lock_guard lock(mutex_);
    answers_[host] = std::move(answers);
  }
  // Counts only lookups that were answered from the list; names passed on to the system resolver
  // stay at zero.
  int lookups(const std::string& host) {
    std::lock_guard lock(mutex_);
    return lookups_[host];
  }
  std::vector<ResolvedAddress> resolve(const std::string& host, int port) override {
    {
      // The lock ends with this block, so it is not held during the system lookup below, which can
      // take long.
      std::lock_guard lock(mutex_);
      auto it = answers_.find(host);
      if (it != answers_.end()) {
        int n = lookups_[host]++;
        // n is the number of earlier lookups, limited to the last index. With two answers the
        // first lookup gets index 0, the second index 1, and a sixth min(5, 1) = 1 again.
        return it->second[std::min<std::size_t>(static_cast<std::size_t>(n), it->second.size() - 1)];
      }
    }
    return system_resolver()->resolve(host, port);
  }

 private:
  // Guards both maps, since resolve reads the answers and advances the count in one step.
  std::mutex mutex_;
  std::map<std::string, std::vector<std::vector<ResolvedAddress>>> answers_;
  std::map<std::string, int> lookups_;
};

const ResolvedAddress FIXTURE{AF_INET, FIXTURE_IPV4};
// An address that the target check refuses. Tests use it as the place where a request must not end
// up.
const ResolvedAddress LOOPBACK{AF_INET, "127.0.0.1"};

// Created on first use and kept until the process ends, so all tests share one authority and its
// certificate file stays valid for the environment variables that point to it.
TestCa& ca() {
  static TestCa instance;
  return instance;
}

// The default type declares UTF-8, which keeps charset detection out of tests that are not about
// it.
CannedResponse html(std::string body, std::string content_type = "text/html; charset=utf-8") {
  return {200, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

// The Location entry is present even when the string is empty, which the test for an empty
// location relies on. The body matters too: it is searched for block phrases, and it is read as
// the page once the redirect limit is reached.
CannedResponse redirect(int status, std::string location, std::string body = "") {
  return {status, {{"Location", std::move(location)}}, std::move(body)};
}

// Gives each test its own site and resolver. The resolver and the environment variables belong to
// the whole process, so tests using this fixture must not run side by side in one process.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro returns from SetUp, so in a skipped test site_, resolver_ and previous_ all stay
    // null.
    if (!testing::test_network_error().empty()) GTEST_SKIP() << testing::test_network_error();
    ::setenv("CURL_CA_BUNDLE", ca().ca_file().c_str(), 1);
    ::unsetenv("SSL_CERT_FILE");
    // One site answers for both names, because the resolver maps both to its address. A request to
    // either would therefore show up in requests().
    site_ = std::make_unique<FixtureSite>(ca(), FIXTURE_IPV4, 443,
                                          std::vector<std::string>{"site.test", "other.test"});
    resolver_ = std::make_shared<FakeResolver>();
    resolver_->answer("site.test", {{FIXTURE}});
    resolver_->answer("other.test", {{FIXTURE}});
    previous_ = set_resolver(resolver_);
  }
  void TearDown() override {
    // After a skipped SetUp nothing was installed, and previous_ is null; restoring it then would
    // replace the working resolver with nothing.
    if (resolver_) set_resolver(previous_);
    // The next SetUp opens a site on the same address and port, so this one has to go first.
    site_.reset();
  }

  // A site on 127.0.0.1:443 of this namespace that must never be reached.
  std::unique_ptr<FixtureSite> trap() {
    auto site = std::make_unique<FixtureSite>(ca(), "127.0.0.1", 443,
                                              std::vector<std::string>{"site.test", "localhost"});
    // Serves a real page so that a request which slipped through would succeed with the title
    // "private", not fail for some unrelated reason. The caller must hold the returned site for as
    // long as the trap is needed.
    site->route("/", html("<title>private</title>"));
    return site;
  }

  // Request targets in the order they were recorded, which lets a test compare the whole path
  // through a chain of redirects.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : site_->requests()) out.push_back(r.target);
    return out;
  }

  std::unique_ptr<FixtureSite> site_;
  std::shared_ptr<FakeResolver> resolver_;
  // The resolver that was active before SetUp, put back in TearDown.
  std::shared_ptr<Resolver> previous_;
};

// Returns the message if fetch_page throws the wanted type. Another exception gives a text
// starting with "wrong kind of failure: " and success gives "no failure", so one comparison of
// strings checks both type and message. Tests that do not know the exact wording rule out these
// two results by hand.
template <class Error>
std::string failure_of(const std::string& url) {
  try {
    // The result is dropped on purpose; only the way the call ends matters.
    fetch_page(url);
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind of failure: ") + e.what();
  }
  return "no failure";
}

TEST_F(FetchTest, FetchesAndReadsThePage) {
  site_->route("/a", html(R"(<html><head><title> Page A </title>
      <meta name="description" content="About page A.">
      <script>var hidden = 1;</script></head>
      <body><nav><a href="/b">Bee</a></nav><p>Hello <em>there</em></p>
      <a href="https://other.test/x">elsewhere</a></body></html>)"));
  FetchResult page = fetch_page("https://site.test/a");
  EXPECT_EQ(page.title, "Page A");
  // The title is part of the body text, while the nav and script contents are not. "elsewhere"
  // stays as text although its link leads to another host and is dropped.
  EXPECT_EQ(page.body, "Page A Hello there elsewhere");
  EXPECT_EQ(page.description, "About page A.");
  // The link inside nav is kept even though the text of nav is missing from the body.
  EXPECT_EQ(page.links, (std::vector<Link>{{"https://site.test/b", "Bee"}}));

  // A copy that is not const, because the checks below use operator[] on the header map.
  auto seen = site_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/a");
  // Shows which address was really connected to, while the host header still carries the name from
  // the URL.
  EXPECT_EQ(seen[0].local_address, FIXTURE_IPV4);
  EXPECT_EQ(seen[0].headers["host"], "site.test");
  EXPECT_EQ(seen[0].headers["user-agent"], "Bracken/1.0");
  EXPECT_THAT(seen[0].headers["accept-encoding"], HasSubstr("gzip"));
}

TEST_F(FetchTest, BlockPageOnFirstResponse) {
  // The text is harmless, so it is the 403 alone that marks the page as blocked.
  site_->route("/forbidden", {403, {}, "<p>Nothing to see, all fine</p>"});
  site_->route("/challenge", html("<title>One moment</title><p>Checking your browser - CloudFlare</p>"));
  // The first response is checked before its redirect is followed: the phrase in the body of the
  // 302 ends the fetch, and /a is never asked for.
  site_->route("/redirect-challenge", redirect(302, "/a", "Access Denied"));
  EXPECT_EQ(failure_of<FetchError>("https://site.test/forbidden"), "Site blocks automated access: 403");
  EXPECT_EQ(failure_of<FetchError>("https://site.test/challenge"), "Site blocks automated access: 200");
  EXPECT_EQ(failure_of<FetchError>("https://site.test/redirect-challenge"),
            "Site blocks automated access: 302");
}

TEST_F(FetchTest, BlockPageAfterRedirectIsNotRecognised) {
  site_->route("/to-403", redirect(301, "/forbidden"));
  site_->route("/forbidden", {403, {}, "Just a moment..."});
  site_->route("/to-challenge", redirect(302, "/challenge"));
  site_->route("/challenge", html("<title>Just a moment...</title>"));
  // Once a redirect has been followed, a 403 is an ordinary status failure. Its message begins
  // with the number instead of the text about automated access.
  std::string message = failure_of<FetchError>("https://site.test/to-403");
  EXPECT_TRUE(message.starts_with("403")) << message;
  // A known phrase after a redirect is not looked for either, so the page is read like any other.
  EXPECT_EQ(fetch_page("https://site.test/to-challenge").title, "Just a moment...");
}

TEST_F(FetchTest, FailuresCarryTheirKind) {
  site_->route("/forbidden", {403, {}, "fine"});
  site_->route("/to-403", redirect(301, "/forbidden-late"));
  site_->route("/forbidden-late", {403, {}, "fine"});
  site_->route("/big", html(std::string(MAX_BODY_BYTES + 1, 'a')));
  CannedResponse cut = html("<title>cut</title>" + std::string(100000, 'x'));
  // Together with close_early this sends the first 1000 bytes of a body of about 100000 and then
  // closes the connection.
  cut.stall_after = 1000;
  cut.close_early = true;
  site_->route("/cut", cut);
  struct Case {
    std::string url;
    FetchError::Kind kind;
    // Zero where the failure does not come from a status. The oversized page is such a case even
    // though the server answered 200.
    long status;
    bool manual;  // whether the site counts as refusing automated access
  };
  // Both 403 rows count as a refusal although their kinds differ. The 404 row has "403" and
  // "block" in its URL, and thus in its message, so the decision cannot rest on searching the
  // message text.
  const Case cases[] = {
      {"https://site.test/forbidden", FetchError::Kind::blocked, 403, true},
      {"https://site.test/to-403", FetchError::Kind::http_status, 403, true},
      {"https://site.test/missing-403-block", FetchError::Kind::http_status, 404, false},
      {"https://site.test/big", FetchError::Kind::too_large, 0, false},
      {"https://site.test/cut", FetchError::Kind::network, 0, false},
  };
  for (const Case& c : cases) {
    try {
      fetch_page(c.url);
      // Records the failure and goes on, so the remaining cases still run.
      ADD_FAILURE() << c.url << ": no failure";
    } catch (const FetchError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.url << ": " << e.what();
      EXPECT_EQ(e.status(), c.status) << c.url;
      EXPECT_EQ(refuses_automated_access(e), c.manual) << c.url;
    }
  }
  ::unsetenv("CURL_CA_BUNDLE");
  // Without the variable the test authority is unknown, and the handshake fails before any request
  // is sent. The kind must therefore be tls and not the blocked that this URL gave above.
  try {
    fetch_page("https://site.test/forbidden");
    ADD_FAILURE() << "untrusted certificate accepted";
  } catch (const FetchError& e) {
    EXPECT_EQ(e.kind(), FetchError::Kind::tls) << e.what();
  }
}

TEST_F(FetchTest, StatusFailuresBeginWithTheStatus) {
  site_->route("/err", {500, {}, "oops"});
  // No route is set for this path; the site answers it with 404.
  const std::string missing = failure_of<FetchError>("https://site.test/missing");
  EXPECT_EQ(missing, "404 Client Error: Not Found for url: https://site.test/missing");
  const std::string broken = failure_of<FetchError>("https://site.test/err");
  EXPECT_TRUE(broken.starts_with("500 ")) << broken;
}

TEST_F(FetchTest, SixRedirectsFollowFiveAndReadTheSixthResponse) {
  // Relative locations, each resolved against the hop that sent it.
  site_->route("/d/h0", redirect(302, "h1"));
  // Resolved against /d/h1, this gives /e/h2. Resolving against the first URL would give the same
  // path, but the next hops change directory.
  site_->route("/d/h1", redirect(301, "../e/h2"));
  site_->route("/e/h2", redirect(303, "//site.test/h3"));
  // The fragment must not be sent: the next target is expected to be /f/h4 alone.
  site_->route("/h3", redirect(307, "https://site.test/f/h4#frag"));
  site_->route("/f/h4", redirect(308, "/h5"));
  // The sixth redirect is not followed. Its own body becomes the page, so it carries text and a
  // link to be checked.
  site_->route("/h5", redirect(302, "/h6", "<p>sixth body</p><a href=\"/f/x\">x</a>"));
  site_->route("/h6", html("<title>never read</title>"));
  FetchResult page = fetch_page("https://site.test/d/h0");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/d/h0", "/d/h1", "/e/h2", "/h3", "/f/h4", "/h5"}));
  // The body has no title, so the title is the URL of the last response read, not the requested
  // URL and not the location it points to.
  EXPECT_EQ(page.title, "https://site.test/h5");
  EXPECT_EQ(page.body, "sixth body x");
  EXPECT_EQ(page.links, (std::vector<Link>{{"https://site.test/f/x", "x"}}));
}

TEST_F(FetchTest, RedirectWithEmptyLocationStops) {
  site_->route("/empty", redirect(302, "", "<title>Moved nowhere</title>"));
  EXPECT_EQ(fetch_page("https://site.test/empty").title, "Moved nowhere");
  // An empty reference resolves to the page itself, so following it would ask for the same URL
  // again. The single target shows that the redirect is treated as the end of the chain.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/empty"}));
}

TEST_F(FetchTest, RedirectToBlockedAddressRefusedBeforeSending) {
  // Must be up before the fetch, so that a connection to loopback would be accepted and counted.
  auto private_site = trap();
  site_->route("/out", redirect(302, "https://127.0.0.1/"));
  EXPECT_EQ(failure_of<TargetCheckError>("https://site.test/out"),
            "URL resolves to blocked address: 127.0.0.1");
  // Counts connections and not requests: the address has to be refused before a socket is opened
  // to it.
  EXPECT_EQ(private_site->connections(), 0);
}

TEST_F(FetchTest, RedirectToAnotherSchemeRefused) {
  site_->route("/ftp", redirect(302, "ftp://site.test/file"));
  // A redirect target passes the same scheme check as a URL given directly, and fails with the
  // same exception type.
  std::string message = failure_of<TargetCheckError>("https://site.test/ftp");
  EXPECT_THAT(message, HasSubstr("ftp")) << message;
}

TEST_F(FetchTest, NameIsPinnedToTheCheckedAddress) {
  // DNS rebinding: the check sees the public address, every later lookup says loopback.
  auto private_site = trap();
  // Replaces the answer from SetUp before any lookup has happened, so the first lookup gets the
  // public address and later ones would get loopback.
  resolver_->answer("site.test", {{FIXTURE}, {LOOPBACK}});
  site_->route("/a", html("<title>public</title>"));
  EXPECT_EQ(fetch_page("https://site.test/a").title, "public");
  // One lookup means that the address which passed the check is also the one used for the
  // connection, with no second question to the resolver in between.
  EXPECT_EQ(resolver_->lookups("site.test"), 1);
  ASSERT_EQ(site_->requests().size(), 1u);
  EXPECT_EQ(site_->requests()[0].local_address, FIXTURE_IPV4);
  EXPECT_EQ(private_site->connections(), 0);
}

TEST_F(FetchTest, PinsIpv6AndConnectsToAddressLiterals) {
  FixtureSite six(ca(), testing::FIXTURE_IPV6, 443, {"six.test"});
  six.route("/", html("<title>six</title>"));
  // The braces stand for the list of answers, the addresses in one answer, and the address itself.
  resolver_->answer("six.test", {{{AF_INET6, testing::FIXTURE_IPV6}}});
  EXPECT_EQ(fetch_page("https://six.test/").title, "six");
  ASSERT_EQ(six.requests().size(), 1u);
  EXPECT_EQ(six.requests()[0].local_address, testing::FIXTURE_IPV6);

  site_->route("/literal", html("<title>literal</title>"));
  // The host is an address, for which FakeResolver has no answer, so this goes through the system
  // resolver.
  EXPECT_EQ(fetch_page("https://198.51.100.7/literal").title, "literal");
}

TEST_F(FetchTest, NoCookiesBetweenRequests) {
  site_->route("/set", {302, {{"Location", "/next"}, {"Set-Cookie", "session=1; Path=/"}}, ""});
  site_->route("/next", html("<title>next</title>"));
  fetch_page("https://site.test/set");
  auto seen = site_->requests();
  ASSERT_EQ(seen.size(), 2u);
  // The cookie was set for the whole site by the response just before, so a client that kept
  // cookies would send it with this request.
  EXPECT_EQ(seen[1].headers.count("cookie"), 0u);
}

TEST_F(FetchTest, CompressedBodyDecoded) {
  CannedResponse page = html("<title>Zipped</title><p>" + std::string(5000, 'z') + "</p>");
  page.gzip = true;
  site_->route("/gz", page);
  FetchResult result = fetch_page("https://site.test/gz");
  EXPECT_EQ(result.title, "Zipped");
  EXPECT_EQ(result.body, "Zipped " + std::string(5000, 'z'));
}

TEST_F(FetchTest, Latin1PageWithoutDeclaredCharset) {
  // The second argument replaces the UTF-8 default, so no charset is declared and the bytes are
  // read as windows-1252. The literal is split before the last e because that letter would be read
  // as part of the hex escape.
  site_->route("/latin", html("<title>Caf\xE9</title><p>cr\xE8me br\xFBl\xE9" "e</p>", "text/html"));
  FetchResult page = fetch_page("https://site.test/latin");
  EXPECT_EQ(page.title, "Caf\xC3\xA9");
  EXPECT_EQ(page.body, "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e");
}

TEST_F(FetchTest, BodyOverTenMebibytesRefused) {
  // One byte over the limit; the page called exact below is just at the limit and must still be
  // accepted.
  CannedResponse plain = html(std::string(MAX_BODY_BYTES + 1, 'a'));
  CannedResponse bomb = html(std::string(MAX_BODY_BYTES + 1, 'a'));
  bomb.gzip = true;  // small on the wire, too large once decoded
  CannedResponse exact = html(std::string(MAX_BODY_BYTES, 'a'));
  site_->route("/big", plain);
  site_->route("/bomb", bomb);
  site_->route("/exact", exact);
  EXPECT_EQ(failure_of<FetchError>("https://site.test/big"), "Response body too large (over 10 MiB)");
  EXPECT_EQ(failure_of<FetchError>("https://site.test/bomb"), "Response body too large (over 10 MiB)");
  // The body is a single run of letters with no blanks to strip, so the extracted text is as long
  // as the response.
  EXPECT_EQ(fetch_page("https://site.test/exact").body.size(), MAX_BODY_BYTES);
}

TEST_F(FetchTest, ConnectionClosedMidBodyFails) {
  CannedResponse cut = html("<title>cut</title>" + std::string(100000, 'x'));
  cut.stall_after = 1000;
  cut.close_early = true;
  site_->route("/cut", cut);
  std::string message = failure_of<FetchError>("https://site.test/cut");
  // The wording of a transport error is left open. It is enough that a FetchError came, which
  // means neither of the two marker texts of failure_of.
  EXPECT_FALSE(message.starts_with("wrong kind") || message == "no failure") << message;
}

TEST_F(FetchTest, StalledServerTimesOut) {
  // The one slow test: the wait limit is ten seconds without data.
  CannedResponse stall = html("<title>slow</title>" + std::string(1000, 'x'));
  stall.stall_after = 0;  // headers, then nothing
  // Longer than the client's wait limit, so it has to be the client that gives up first.
  stall.stall = std::chrono::seconds(30);
  site_->route("/stall", stall);
  auto start = std::chrono::steady_clock::now();
  std::string message = failure_of<FetchError>("https://site.test/stall");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(message.starts_with("wrong kind") || message == "no failure") << message;
  // The lower bound shows that the client really waited, with one second of tolerance. The upper
  // bound lies below the 30 second stall, so the server ending its pause cannot pass for a
  // timeout.
  EXPECT_GE(elapsed, std::chrono::seconds(9));
  EXPECT_LT(elapsed, std::chrono::seconds(25));
}

TEST_F(FetchTest, TrustComesFromTheEnvironment) {
  site_->route("/a", html("<title>trusted</title>"));
  ::unsetenv("CURL_CA_BUNDLE");
  // With both variables unset, the certificate of the test authority has no trusted issuer.
  std::string untrusted = failure_of<FetchError>("https://site.test/a");
  EXPECT_THAT(untrusted, HasSubstr("certificate")) << untrusted;
  ::setenv("SSL_CERT_FILE", ca().ca_file().c_str(), 1);
  // SSL_CERT_FILE is enough by itself, since CURL_CA_BUNDLE is still unset at this point.
  EXPECT_EQ(fetch_page("https://site.test/a").title, "trusted");
}

TEST_F(FetchTest, UnusableTargetsAreTargetCheckFailures) {
  // FakeResolver has no answer for this name, so the system resolver is asked and finds nothing.
  EXPECT_EQ(failure_of<TargetCheckError>("https://nowhere.test/"), "Cannot resolve hostname: nowhere.test");
  EXPECT_EQ(failure_of<TargetCheckError>("reticulum:0123456789abcdef0123456789abcdef"),
            "No hostname in URL: reticulum:0123456789abcdef0123456789abcdef");
  std::string ftp = failure_of<TargetCheckError>("ftp://site.test/file");
  EXPECT_THAT(ftp, HasSubstr("ftp")) << ftp;
  // All three URLs fail before anything is sent to the site.
  EXPECT_TRUE(site_->requests().empty());
}

// ---------------------------------------------------------------------------------------------
// index_url

class IndexUrlTest : public FetchTest {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    // A skip in the base class returns only from its own SetUp. Without this check the code below
    // would go on to create a home and a database for a skipped test.
    if (IsSkipped()) return;
    // Must come before init_db, so that the database is set up under the temporary home.
    home_ = std::make_unique<testing::ScopedHome>();
    init_db();
  }
  void TearDown() override {
    FetchTest::TearDown();
    // Goes last, after the base class has shut down the site. In a skipped test the pointer is
    // null and this does nothing.
    home_.reset();
  }

  struct Row {
    std::int64_t id;
    std::string url, title, body, note, last_modified, reticulum_dest, summary;
  };
  // The URL has to be given in its stored, cleaned form, because the query compares it exactly. A
  // page that was not saved gives nullopt.
  std::optional<Row> row(const std::string& url) {
    PooledDb db;
    auto r = db->query_one<std::int64_t, std::string, std::string, std::string, std::string,
                           std::string, std::string, std::string>(
        "SELECT id, url, title, body, note, last_modified, reticulum_dest, summary FROM pages "
        "WHERE url = ?",
        url);
    if (!r) return std::nullopt;
    // These names refer into the query result; the Row built below takes copies, so it outlives
    // the result.
    auto& [id, u, title, body, note, modified, dest, summary] = *r;
    return Row{id, u, title, body, note, modified, dest, summary};
  }
  // Ordered by id, which lets tests compare the rows with the order of the links in the page.
  std::vector<std::pair<std::string, std::string>> links(std::int64_t page_id) {
    PooledDb db;
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [url, label] : db->query<std::string, std::string>(
             "SELECT url, label FROM links WHERE page_id = ? ORDER BY id", page_id))
      out.emplace_back(url, label);
    return out;
  }
  // A table name cannot be bound as a parameter, so it is joined into the statement; callers pass
  // fixed names. The result can be dereferenced directly because count(*) yields a row even for an
  // empty table.
  std::int64_t count(const char* table) {
    PooledDb db;
    return *db->query_one<std::int64_t>(std::string("SELECT count(*) FROM ") + table);
  }

  std::unique_ptr<testing::ScopedHome> home_;
};

// Written from the widest unit to the narrowest with fixed widths, so comparing two such strings
// as text also compares them in time.
std::string local_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

TEST_F(IndexUrlTest, SavesThePageUnderTheCleanedUrl) {
  site_->route("/a", html(R"(<title>Alpha</title><meta name="description" content="A page about alpha things.">
      <p>Body text</p><a href="/one">One</a><a href="/two">Two</a>)"));
  // Taken before and after the call so that the stored time can be checked as lying between the
  // two, whole seconds included.
  const std::string before = local_now();
  EXPECT_EQ(index_url("HTTP://Site.test/a/?utm_source=feed", "a note", "0123abcd"), "Alpha");
  const std::string after = local_now();

  auto saved = row("https://site.test/a");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->title, "Alpha");
  EXPECT_EQ(saved->body, "Alpha Body text One Two");
  EXPECT_EQ(saved->note, "a note");
  EXPECT_EQ(saved->reticulum_dest, "0123abcd");
  EXPECT_EQ(saved->summary, "A page about alpha things.");
  EXPECT_GE(saved->last_modified, before);
  EXPECT_LE(saved->last_modified, after);
  EXPECT_EQ(links(saved->id), (std::vector<std::pair<std::string, std::string>>{
                                  {"https://site.test/one", "One"}, {"https://site.test/two", "Two"}}));
  // The cleaned URL is also the one fetched: the site saw /a, without the slash or the query.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/a"}));
}

#ifdef BRACKEN_HAVE_ONNXRUNTIME
// With semantic search on the saved page is cut and embedded; a model that cannot be loaded
// costs the page only its vectors.
TEST_F(IndexUrlTest, SemanticSearchOnEmbedsTheSavedPage) {
  bracken::testing::ScopedEnv env;
  env.set("HF_HUB_OFFLINE", "1");
  set_setting("semantic_search", "1");
  site_->route("/e", html("<title>Tides</title><p>High water comes at dawn on the north shore.</p>"));
  struct Case {
    bracken::testing::ModelFile model;
    std::int64_t chunks;
  };
  for (const Case c : {Case{bracken::testing::ModelFile::tiny, 1}, Case{bracken::testing::ModelFile::corrupt, 0}}) {
    // Drops the session of the previous round; otherwise the corrupt model would never be tried,
    // as the loaded one would still serve.
    semantic::_unload_session();
    {
      PooledDb db;
      // Chunks from the round before would otherwise be counted in this one. The commit makes the
      // deletion final before index_url does its own work on the store.
      db->run("DELETE FROM chunks");
      db->commit();
    }
    bracken::testing::install_model(semantic::MODEL_DIR(), c.model);
    if (c.model == bracken::testing::ModelFile::tiny) semantic::_get_session();  // embed never loads it
    EXPECT_EQ(index_url("https://site.test/e"), "Tides");
    EXPECT_TRUE(row("https://site.test/e"));
    // The page itself is saved in both rounds; only the number of chunks differs.
    EXPECT_EQ(count("chunks"), c.chunks);
  }
  // Leaves no loaded model behind for the tests that follow.
  semantic::_unload_session();
}
#endif

TEST_F(IndexUrlTest, SummaryNeedsMoreThanTwentyCharacters) {
  const std::string twenty = "\xC3\xA9" + std::string(19, 'x');  // 20 characters, 21 bytes
  const std::string twenty_one = twenty + "y";
  site_->route("/20", html("<meta name=\"description\" content=\"" + twenty + "\">"));
  site_->route("/21", html("<meta name=\"description\" content=\"" + twenty_one + "\">"));
  index_url("https://site.test/20");
  index_url("https://site.test/21");
  // 20 characters in 21 bytes give no summary, so the limit counts characters and must be
  // exceeded, not just reached.
  EXPECT_EQ(row("https://site.test/20")->summary, "");
  EXPECT_EQ(row("https://site.test/21")->summary, twenty_one);
}

TEST_F(IndexUrlTest, ResaveKeepsIdAndTagsAndReplacesTheRest) {
  site_->route("/p", html(R"(<title>First</title><meta name="description" content="The first description here">
      <a href="/x">x</a><a href="/y">y</a>)"));
  index_url("https://site.test/p", "typed note", "dest");
  const auto first = *row("https://site.test/p");
  {
    PooledDb db;
    // The tag is attached directly in the database, by page id, to see whether it outlives a
    // second save.
    db->run("INSERT INTO tags (name) VALUES ('keep')");
    db->run("INSERT INTO page_tags (page_id, tag_id) SELECT ?, id FROM tags WHERE name = 'keep'", first.id);
    db->commit();
  }

  // Setting the route again replaces the earlier answer for the same path.
  site_->route("/p", html(R"(<title>Second</title><a href="/z">z</a>)"));
  EXPECT_EQ(index_url("https://site.test/p"), "Second");
  const auto second = *row("https://site.test/p");
  // The tag row points to this id, so replacing the page under a new id would cut the page off
  // from its tags.
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.title, "Second");
  // The second call passes no note or destination and the new page has no description, so all
  // three are emptied instead of keeping their old values.
  EXPECT_EQ(second.note, "");
  EXPECT_EQ(second.summary, "");
  EXPECT_EQ(second.reticulum_dest, "");
  EXPECT_EQ(links(first.id), (std::vector<std::pair<std::string, std::string>>{{"https://site.test/z", "z"}}));
  EXPECT_EQ(count("page_tags"), 1);
  EXPECT_EQ(count("pages"), 1);
}

TEST_F(IndexUrlTest, NothingWrittenOnFailure) {
  site_->route("/p", html(R"(<title>Kept</title><a href="/x">x</a>)"));
  index_url("https://site.test/p", "note");
  site_->route("/p", {500, {}, "down"});
  // The three calls fail in different ways: an error status for a saved page, a page that does not
  // exist, and an address that is refused before the fetch.
  EXPECT_THROW(index_url("https://site.test/p"), FetchError);
  EXPECT_THROW(index_url("https://site.test/missing"), FetchError);
  EXPECT_THROW(index_url("https://127.0.0.1/"), TargetCheckError);
  EXPECT_EQ(count("pages"), 1);
  // The old link is still there, so the links of a saved page are not cleared before the new fetch
  // has succeeded.
  EXPECT_EQ(count("links"), 1);
  EXPECT_EQ(row("https://site.test/p")->title, "Kept");
  EXPECT_EQ(row("https://site.test/p")->note, "note");
}

TEST_F(IndexUrlTest, RedirectedPageStoredUnderItsOwnUrl) {
  site_->route("/a", redirect(302, "/b"));
  site_->route("/b", html(R"(<a href="/b">self</a><a href="c">see</a><p>final</p>)"));
  // The page has no title, so the result is the URL where the redirect ended, although the page is
  // stored under the URL that was asked for.
  EXPECT_EQ(index_url("https://site.test/a"), "https://site.test/b");
  auto saved = row("https://site.test/a");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(row("https://site.test/b"));
  // Links are judged against the final URL: /b counts as the page itself and is dropped, and "c"
  // becomes /c.
  EXPECT_EQ(links(saved->id), (std::vector<std::pair<std::string, std::string>>{{"https://site.test/c", "see"}}));
}

}  // namespace
}  // namespace bracken::fetch
