// Link health against a real HTTPS site at 198.51.100.7 inside a network namespace of this test
// process (see main at the end): pages saved while the site served them, then answering 404,
// 410, a permanent redirect, new text, a cut connection, a temporary redirect and silence. The
// checker fetches them over real libcurl and TLS with the target checks as they are; only name
// resolution (a seam) and the clock (turned by the test) are the test's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fetch/resolver.hpp"
#include "library/link_check.hpp"
#include "library/save.hpp"
#include "store/store.hpp"
#include "support/fixture_site.hpp"
#include "support/handler_test.hpp"
#include "support/temp_dir.hpp"
#include "web/read.hpp"
#include "web/search.hpp"

namespace bracken::library {
namespace {

using ::testing::HasSubstr;
using testing::CannedResponse;
using testing::FIXTURE_IPV4;
using testing::FixtureSite;
using testing::TestCa;

// site.test and new.test are the fixture's address; every other name goes to the system.
class FixtureResolver : public fetch::Resolver {
 public:
  std::vector<fetch::ResolvedAddress> resolve(const std::string& host, int port) override {
    if (host == "site.test" || host == "new.test") return {{AF_INET, FIXTURE_IPV4}};
    return fetch::system_resolver()->resolve(host, port);
  }
};

TestCa& ca() {
  static TestCa instance;
  return instance;
}

CannedResponse html(const std::string& title, const std::string& text) {
  return {200, {{"Content-Type", "text/html; charset=utf-8"}}, "<title>" + title + "</title><p>" + text + "</p>"};
}

const std::string TEXT =
    "Notes on building a small solar dryer for fruit: a wooden box, a black tray, glass on top and "
    "vents at both ends so the warm air keeps moving through the slices all afternoon.";

class LinkHealthSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::test_network_error().empty()) GTEST_SKIP() << testing::test_network_error();
    ::setenv("CURL_CA_BUNDLE", ca().ca_file().c_str(), 1);
    ::unsetenv("SSL_CERT_FILE");
    site_ = std::make_unique<FixtureSite>(ca(), FIXTURE_IPV4, 443, std::vector<std::string>{"site.test", "new.test"});
    previous_ = fetch::set_resolver(std::make_shared<FixtureResolver>());
    store::init_db();
    LinkCheckerOptions options;
    options.clock = [this] { return now_; };
    options.start_thread = false;
    checker_ = std::make_unique<LinkChecker>(options);
  }
  void TearDown() override {
    checker_.reset();
    if (site_) fetch::set_resolver(previous_);
    site_.reset();
    ::unsetenv("CURL_CA_BUNDLE");
  }

  // Saves https://site.test{path} as the site serves it now; returns its id.
  std::int64_t save(const std::string& path, const std::string& title) {
    site_->route(path, html(title, TEXT));
    index_url("https://site.test" + path);
    auto conn = store::get_db();
    return conn->query_one<std::int64_t>("SELECT id FROM pages WHERE url = ?", "https://site.test" + path).value();
  }

  testing::ScopedHome home_;
  std::unique_ptr<FixtureSite> site_;
  std::shared_ptr<fetch::Resolver> previous_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1'800'000'000);
  std::unique_ptr<LinkChecker> checker_;
};

TEST_F(LinkHealthSiteTest, EachStateIsFoundShownAndSearchable) {
  std::map<std::string, std::int64_t> id;
  for (const char* name : {"fine", "gone404", "gone410", "moved", "changed", "down", "temp"})
    id[name] = save(std::string("/") + name, std::string("Page ") + name);

  site_->route("/fine", html("Page fine", TEXT + " Updated on Monday."));
  site_->route("/gone404", {404, {}, "Not here"});
  site_->route("/gone410", {410, {}, "Gone for good"});
  site_->route("/moved", {301, {{"Location", "https://new.test/home"}}, ""});
  site_->route("/home", html("Page moved", TEXT));
  site_->route("/changed", html("Parked", "This domain is for sale. Make an offer today."));
  CannedResponse cut = html("down", TEXT);
  cut.stall_after = 0;
  cut.close_early = true;
  site_->route("/down", cut);
  site_->route("/temp", {302, {{"Location", "/fine"}}, ""});

  const std::map<std::string, Health> expected = {
      {"fine", Health::fine},       {"gone404", Health::gone},       {"gone410", Health::gone},
      {"moved", Health::moved},     {"changed", Health::changed},    {"down", Health::unchecked},
      {"temp", Health::fine},
  };
  for (const auto& [name, state] : expected) EXPECT_EQ(checker_->check_page(id[name]), state) << name;
  EXPECT_EQ(page_health(id["moved"])->moved_to, "https://new.test/home");
  EXPECT_THAT(page_health(id["gone404"])->detail, ::testing::StartsWith("404"));

  using S = std::set<std::string>;
  EXPECT_EQ(testing::titles_found("is:dead"), (S{"Page gone404", "Page gone410"}));
  EXPECT_EQ(testing::titles_found("is:moved"), (S{"Page moved"}));
  EXPECT_EQ(testing::titles_found("is:changed"), (S{"Page changed"}));
  EXPECT_EQ(testing::titles_found("dryer -is:dead -is:moved -is:changed"), (S{"Page fine", "Page down", "Page temp"}));

  // The cut connection: unreachable only once it failed on three separate days.
  for (int day = 1; day <= 2; ++day) {
    now_ += std::chrono::hours(24);
    EXPECT_EQ(checker_->check_page(id["down"]), day < 2 ? Health::unchecked : Health::unreachable) << day;
  }
  EXPECT_EQ(page_health(id["down"])->failures, 3);
  EXPECT_EQ(testing::titles_found("is:dead"), (S{"Page gone404", "Page gone410", "Page down"}));

  // Nothing deleted, nothing rewritten: every page is there with the text it was saved with.
  {
    auto conn = store::get_db();
    EXPECT_EQ(conn->query_one<std::int64_t>("SELECT count(*) FROM pages"), 7);
    EXPECT_EQ(conn->query_one<std::int64_t>("SELECT count(*) FROM pages WHERE url LIKE 'https://site.test/%' AND body = ?",
                                            "Page fine " + TEXT),
              1);
    EXPECT_EQ(conn->query_one<std::string>("SELECT body FROM pages WHERE id = ?", id["changed"]), "Page changed " + TEXT);
  }
  // And the reading views tell it, the moved one with its button.
  EXPECT_THAT(web::handle_read(id["moved"], {}).body, HasSubstr("https://new.test/home"));
  EXPECT_THAT(web::handle_read(id["moved"], {}).body, HasSubstr("use the new address"));
  EXPECT_THAT(web::handle_read(id["gone410"], {}).body, HasSubstr("Gone: the site says the page is no longer there (410"));
  EXPECT_THAT(web::handle_read(id["changed"], {}).body, HasSubstr("Changed: the page now says something else"));
  EXPECT_THAT(web::handle_read(id["down"], {}).body, HasSubstr("Unreachable: the site did not answer on 3 checks"));
  EXPECT_THAT(web::handle_read(id["changed"], {}).body, HasSubstr("Notes on building a small solar dryer"));
}

// A site that accepts the connection and then says nothing: the fetch's own time-out ends the
// check, which counts as one failed check and no verdict. (It waits out that time-out once.)
TEST_F(LinkHealthSiteTest, ATimeOutIsOneFailedCheck) {
  const auto id = save("/slow", "Page slow");
  CannedResponse silent = html("slow", TEXT);
  silent.stall_after = 0;
  silent.stall = std::chrono::seconds(60);
  site_->route("/slow", silent);
  EXPECT_EQ(checker_->check_page(id), Health::unchecked);
  const auto h = page_health(id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->failures, 1);
  EXPECT_FALSE(h->detail.empty());
  EXPECT_EQ(h->checked_at, "2027-01-15T08:00:00");
}

}  // namespace
}  // namespace bracken::library
