// The link checker's judgement without a network: text similarity, permanent moves, the
// counting of failed checks over days (a clock the test turns), cancelled checks, requests and
// the schedule. The same checks against a real site are in link_health_site_test.cpp.
#include "library/link_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "fetch/errors.hpp"
#include "library/save.hpp"
#include "store/pages.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace bracken::library {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

const std::string LONG_TEXT =
    "The community garden opens every Saturday morning. Bring gloves, seeds and a friend. "
    "We share tools, compost and advice about soil, water and the weather in the valley.";

TEST(TextSimilarity, SharedShinglesOverAllShingles) {
  struct Case {
    std::string a, b;
    double low, high;  // the similarity lies within [low, high]
  } cases[] = {
      {LONG_TEXT, LONG_TEXT, 1.0, 1.0},
      {"", "", 1.0, 1.0},
      {LONG_TEXT, "", 0.0, 0.0},
      // Case and spacing are not text.
      {"Solar Panels  on a roof", "solar panels on a\nROOF", 1.0, 1.0},
      // A date in the footer changed: still the same page.
      {LONG_TEXT + " Updated 2024.", LONG_TEXT + " Updated 2025.", 0.85, 0.99},
      // Another page altogether.
      {LONG_TEXT, "Domain for sale. Contact the registrar to buy this domain today.", 0.0, 0.0},
      // The same words in another order share no shingle: a rewrite, not the same text.
      {"one two three four five six", "six five four three two one", 0.0, 0.0},
      // Too short for a shingle: compared by words.
      {"hello", "hello world", 0.5, 0.5},
  };
  for (const auto& c : cases) {
    const double s = text_similarity(c.a, c.b);
    EXPECT_GE(s, c.low) << c.a << " | " << c.b;
    EXPECT_LE(s, c.high) << c.a << " | " << c.b;
    EXPECT_DOUBLE_EQ(s, text_similarity(c.b, c.a));
  }
  EXPECT_LT(text_similarity(LONG_TEXT, "Domain for sale."), CHANGED_BELOW);
  EXPECT_GE(text_similarity(LONG_TEXT + " Updated 2024.", LONG_TEXT + " Updated 2025."), CHANGED_BELOW);
}

TEST(MovedTo, OnlyALeadingRunOfPermanentRedirectsToAnotherAddress) {
  using R = std::vector<fetch::Redirect>;
  const std::string page = "https://a.example/old";
  struct Case {
    R redirects;
    std::optional<std::string> moved;
  } cases[] = {
      {{}, std::nullopt},
      {{{301, "https://b.example/new"}}, "https://b.example/new"},
      {{{308, "https://a.example/new/"}}, "https://a.example/new"},  // in its normal form
      {{{302, "https://b.example/new"}}, std::nullopt},               // for now, not for good
      {{{307, "https://b.example/x"}, {301, "https://c.example/y"}}, std::nullopt},
      {{{301, "https://b.example/x"}, {302, "https://c.example/y"}}, "https://b.example/x"},
      {{{301, "https://b.example/x"}, {308, "https://c.example/y"}}, "https://c.example/y"},
      {{{301, "http://a.example/old/"}}, std::nullopt},  // the same address in its normal form
      {{{301, "https://a.example/login"}, {301, "https://a.example/old"}}, std::nullopt},  // back home
  };
  for (const auto& c : cases) EXPECT_EQ(moved_to(page, c.redirects), c.moved) << c.redirects.size();
}

// A site whose answers the test sets per URL, and a clock the test turns.
class LinkCheckTest : public ::testing::Test {
 public:
  void SetUp() override { store::init_db(); }

  std::int64_t page(const std::string& url, const std::string& body = LONG_TEXT) {
    auto conn = store::get_db();
    const auto id = store::upsert_page(conn.get(), {url, "Title", body, "", "", "", std::nullopt});
    conn->commit();
    return id;
  }

  // What the site answers for `url` from now on: a page with `body`, or a failure.
  void answer(const std::string& url, std::string body, std::vector<fetch::Redirect> redirects = {}) {
    answers_[url] = [body = std::move(body), redirects = std::move(redirects)](std::vector<fetch::Redirect>& r) {
      r = redirects;
      return fetch::FetchResult{"Title", body, {}, ""};
    };
  }
  void fail(const std::string& url, fetch::FetchError::Kind kind, long status = 0) {
    answers_[url] = [kind, status](std::vector<fetch::Redirect>&) -> fetch::FetchResult {
      throw fetch::FetchError(kind, "failure " + std::to_string(status), status);
    };
  }

  LinkChecker& checker() {
    if (!checker_) {
      LinkCheckerOptions options;
      options.fetch = [this](const std::string& url, std::vector<fetch::Redirect>& r) {
        ++fetches_[url];
        return answers_.at(url)(r);
      };
      options.clock = [this] { return now_; };
      options.start_thread = false;
      options.seed = 1;
      checker_ = std::make_unique<LinkChecker>(options);
    }
    return *checker_;
  }

  testing::ScopedHome home_;
  system_clock::time_point now_ = system_clock::from_time_t(1'800'000'000);
  std::map<std::string, std::function<fetch::FetchResult(std::vector<fetch::Redirect>&)>> answers_;
  std::map<std::string, int> fetches_;
  std::unique_ptr<LinkChecker> checker_;
};

TEST_F(LinkCheckTest, EachAnswerGivesItsState) {
  struct Case {
    std::string url;
    std::function<void(LinkCheckTest&, const std::string&)> site;
    Health expected;
  } cases[] = {
      {"https://a.example/fine", [](auto& t, auto& u) { t.answer(u, LONG_TEXT + " Updated today."); }, Health::fine},
      {"https://a.example/404", [](auto& t, auto& u) { t.fail(u, fetch::FetchError::Kind::http_status, 404); },
       Health::gone},
      {"https://a.example/410", [](auto& t, auto& u) { t.fail(u, fetch::FetchError::Kind::http_status, 410); },
       Health::gone},
      {"https://a.example/moved",
       [](auto& t, auto& u) { t.answer(u, LONG_TEXT, {{301, "https://b.example/home"}}); }, Health::moved},
      {"https://a.example/elsewhere-for-now",
       [](auto& t, auto& u) { t.answer(u, LONG_TEXT, {{302, "https://b.example/home"}}); }, Health::fine},
      {"https://a.example/changed", [](auto& t, auto& u) { t.answer(u, "This domain is for sale."); }, Health::changed},
      // One failure marks nothing: a page never checked stays unchecked.
      {"https://a.example/500", [](auto& t, auto& u) { t.fail(u, fetch::FetchError::Kind::http_status, 500); },
       Health::unchecked},
      {"https://a.example/down", [](auto& t, auto& u) { t.fail(u, fetch::FetchError::Kind::network); },
       Health::unchecked},
  };
  std::map<std::string, std::int64_t> ids;
  for (const auto& c : cases) {
    ids[c.url] = page(c.url);
    c.site(*this, c.url);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(checker().check_page(ids[c.url]), c.expected) << c.url;
    const auto h = page_health(ids[c.url]);
    ASSERT_TRUE(h) << c.url;
    EXPECT_EQ(h->state, c.expected) << c.url;
    EXPECT_EQ(h->checked_at, "2027-01-15T08:00:00") << c.url;
  }
  EXPECT_EQ(page_health(ids["https://a.example/moved"])->moved_to, "https://b.example/home");
  EXPECT_EQ(page_health(ids["https://a.example/down"])->failures, 1);
  // Nothing deleted, nothing changed: every page keeps its address and its text.
  auto conn = store::get_db();
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT count(*) FROM pages WHERE body = ?", LONG_TEXT),
            static_cast<std::int64_t>(std::size(cases)));
}

TEST_F(LinkCheckTest, UnreachableOnlyAfterFailuresOnThreeSeparateDays) {
  const auto id = page("https://a.example/p");
  answer("https://a.example/p", LONG_TEXT);
  ASSERT_EQ(checker().check_page(id), Health::fine);

  fail("https://a.example/p", fetch::FetchError::Kind::network);
  const auto failures = [&] { return page_health(id)->failures; };
  // A bad day: however often it is checked, one failure.
  for (int i = 0; i < 4; ++i) {
    now_ += hours(2);
    EXPECT_EQ(checker().check_page(id), Health::fine);
  }
  EXPECT_EQ(failures(), 1);
  now_ += hours(24);
  EXPECT_EQ(checker().check_page(id), Health::fine);
  EXPECT_EQ(failures(), 2);
  // Back for a day: the count starts again.
  answer("https://a.example/p", LONG_TEXT);
  now_ += hours(24);
  EXPECT_EQ(checker().check_page(id), Health::fine);
  EXPECT_EQ(failures(), 0);

  fail("https://a.example/p", fetch::FetchError::Kind::tls);
  for (int day = 1; day <= 2; ++day) {
    now_ += hours(24);
    EXPECT_EQ(checker().check_page(id), Health::fine) << day;
  }
  now_ += hours(21);
  EXPECT_EQ(checker().check_page(id), Health::unreachable);
  EXPECT_EQ(failures(), 3);
  EXPECT_EQ(page_health(id)->detail, "failure 0");
  // A 404 is conclusive at once.
  fail("https://a.example/p", fetch::FetchError::Kind::http_status, 404);
  now_ += hours(1);
  EXPECT_EQ(checker().check_page(id), Health::gone);
  EXPECT_EQ(failures(), 0);
}

TEST_F(LinkCheckTest, ACancelledCheckRecordsNothingAndStaysRequested) {
  const auto id = page("https://a.example/p");
  fail("https://a.example/p", fetch::FetchError::Kind::cancelled);
  ASSERT_TRUE(request_check(id));
  EXPECT_TRUE(checker().check_requested());
  const auto h = page_health(id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->state, Health::unchecked);
  EXPECT_EQ(h->failures, 0);
  EXPECT_TRUE(h->requested);
  EXPECT_TRUE(h->checked_at.empty());

  answer("https://a.example/p", LONG_TEXT);
  EXPECT_TRUE(checker().check_requested());
  EXPECT_FALSE(page_health(id)->requested);
  EXPECT_FALSE(checker().check_requested());
  EXPECT_FALSE(request_check(id + 100));
}

TEST_F(LinkCheckTest, ScheduleVisitsEachWebPageAboutEveryThirtyDays) {
  const auto a = page("https://a.example/a");
  const auto b = page("https://a.example/b");
  page("reticulum:0123456789abcdef0123456789abcdef");  // saved by hand: nothing to visit
  answer("https://a.example/a", LONG_TEXT);
  answer("https://a.example/b", LONG_TEXT);

  // Never checked: due at once, one per call, in id order.
  EXPECT_TRUE(checker().check_due());
  EXPECT_TRUE(checker().check_due());
  EXPECT_FALSE(checker().check_due());
  EXPECT_EQ(fetches_["https://a.example/a"], 1);
  EXPECT_EQ(fetches_["https://a.example/b"], 1);

  // Due again within 27 to 33 days of the check (jittered), not before.
  now_ += hours(24 * 26);
  EXPECT_FALSE(checker().check_due());
  now_ += hours(24 * 8);
  EXPECT_TRUE(checker().check_due());
  EXPECT_TRUE(checker().check_due());
  EXPECT_FALSE(checker().check_due());

  // A failed check comes back after about a day.
  fail("https://a.example/a", fetch::FetchError::Kind::network);
  now_ += hours(24 * 40);
  EXPECT_TRUE(checker().check_due());  // a
  EXPECT_TRUE(checker().check_due());  // b
  now_ += hours(27);
  EXPECT_TRUE(checker().check_due());
  EXPECT_FALSE(checker().check_due());
  EXPECT_EQ(page_health(a)->failures, 2);
  EXPECT_EQ(page_health(b)->failures, 0);
}

TEST_F(LinkCheckTest, SavingThePageAgainForgetsWhatWasFound) {
  const auto id = page("https://a.example/p");
  fail("https://a.example/p", fetch::FetchError::Kind::http_status, 410);
  ASSERT_EQ(checker().check_page(id), Health::gone);
  {
    auto conn = store::get_db();
    save_fetched_page(conn.get(), "https://a.example/p", fetch::FetchResult{"Back", "It is back.", {}, ""}, "", "");
    conn->commit();
  }
  const auto h = page_health(id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->state, Health::unchecked);
  EXPECT_TRUE(h->checked_at.empty());
}

TEST_F(LinkCheckTest, TheThreadWorksThroughRequestsAndStops) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    const std::string url = "https://a.example/" + std::to_string(i);
    ids.push_back(page(url));
    answer(url, i % 2 ? LONG_TEXT : "Something else entirely now.");
  }
  LinkCheckerOptions options;
  options.fetch = [this](const std::string& url, std::vector<fetch::Redirect>& r) { return answers_.at(url)(r); };
  LinkChecker running(options);
  install_link_checker(&running);
  request_check_all();
  _wait_for_link_checks();
  install_link_checker(nullptr);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto h = page_health(ids[i]);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->requested);
    EXPECT_EQ(h->state, i % 2 ? Health::fine : Health::changed) << i;
  }
  running.stop();
  running.stop();
}

}  // namespace
}  // namespace bracken::library
