// The background import against a real store, with a stand-in fetcher (the real one is
// exercised end to end in tests/e2e/import_test.cpp): concurrency limits, merging, saving what
// the file says when a fetch fails, retries.
#include "library/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "fetch/errors.hpp"
#include "fetch/http_client.hpp"
#include "store/pages.hpp"
#include "store/store.hpp"
#include "store/temp_home.hpp"
#include "web/pages.hpp"
#include "store/tags.hpp"

namespace bracken::library {
namespace {

using Strings = std::vector<std::string>;

// Saves a page titled "fetched <url>" unless the URL contains "fail"; watches how many fetches
// run at once, in all and per host.
class FakeFetcher {
 public:
  fetch::FetchResult operator()(const std::string& url) {
    const std::string host = url.substr(8, url.find('/', 8) - 8);
    {
      std::lock_guard lock(mutex_);
      max_all_ = std::max(max_all_, ++running_);
      max_per_host_ = std::max(max_per_host_, ++per_host_[host]);
      ++calls_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard lock(mutex_);
      --running_;
      --per_host_[host];
    }
    if (url.find("fail") != std::string::npos && !healed_) throw fetch::FetchError(fetch::FetchError::Kind::http_status, "404 Client Error: Not Found", 404);
    return {"fetched " + url, "body", {{url + "/link", "a link"}}, "a description long enough for a summary"};
  }
  int max_all() { std::lock_guard lock(mutex_); return max_all_; }
  int max_per_host() { std::lock_guard lock(mutex_); return max_per_host_; }
  int calls() { std::lock_guard lock(mutex_); return calls_; }
  std::atomic<bool> healed_{false};

 private:
  std::mutex mutex_;
  int running_ = 0, max_all_ = 0, max_per_host_ = 0, calls_ = 0;
  std::map<std::string, int> per_host_;
};

class ImportJobs : public store::testing::TempHome {
 protected:
  void SetUp() override {
    set_home(dir());
    store::init_db();
  }
  static std::string one(const std::string& sql, const std::string& arg) {
    auto conn = store::get_db();
    return conn->query_one<std::string>(sql, arg).value_or("<none>");
  }
  static std::int64_t count(const std::string& sql) {
    auto conn = store::get_db();
    return conn->query_one<std::int64_t>(sql).value_or(-1);
  }
  static std::string tags(const std::string& url) {
    auto conn = store::get_db();
    const auto id = conn->query_one<std::int64_t>("SELECT id FROM pages WHERE url = ?", url);
    if (!id) return "<no page>";
    std::string out;
    for (const auto& t : store::_get_page_tags(*id, &conn.get())) out += (out.empty() ? "" : ", ") + t;
    return out;
  }
  FakeFetcher fetcher_;
  PageFetcher fetch() {
    return [this](const std::string& url) { return fetcher_(url); };
  }
};

TEST_F(ImportJobs, FetchesAFewAtOnceAndOneAtATimePerHost) {
  ParseResult parsed;
  for (int i = 0; i < 300; ++i) parsed.entries.push_back({"https://h" + std::to_string(i % 6) + ".example/p" + std::to_string(i), "", "", {}, ""});
  const auto job = create_import_job("many.txt", Format::text, parsed);
  {
    ImportRunner runner(fetch());
    runner.wake();
    runner.wait_idle();
  }
  EXPECT_EQ(fetcher_.calls(), 300);
  EXPECT_LE(fetcher_.max_all(), MAX_PARALLEL_FETCHES);
  EXPECT_EQ(fetcher_.max_per_host(), 1);
  const auto p = import_progress(job).value();
  EXPECT_EQ(progress_text(p), "300 / 300 fetched, 0 failed");
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 300);
  // Saved as index_url saves: summary from the description, links replaced.
  EXPECT_EQ(count("SELECT count(*) FROM links"), 300);
  EXPECT_EQ(one("SELECT summary FROM pages WHERE url = ?", "https://h1.example/p1"), "a description long enough for a summary");
}

TEST_F(ImportJobs, MergesDuplicatesAndSavesWhatTheFileSaysWhenAFetchFails) {
  // Saved before the import: keeps its note when the file has none, and its tags.
  {
    auto conn = store::get_db();
    const auto id = store::upsert_page(conn.get(), {"https://old.example/", "Old", "old body", "my note", "2020-01-01T00:00:00", "", std::nullopt});
    store::_set_page_tags(id, "kept", &conn.get());
    conn->commit();
  }
  ParseResult parsed;
  parsed.entries = {
      {"http://dup.example/a/", "A", "", {"one"}, ""},
      {"https://dup.example/a", "A again", "second note", {"Two"}, ""},  // the same page after cleaning
      {"https://fail.example/x", "From the file", "a note", {"t1", "t2"}, "2019-05-06T07:08:09"},
      {"https://old.example", "", "", {"new"}, ""},
      {"https://fail.example/old", "", "", {}, ""},
      {"https://bad.example:99999/", "", "", {}, ""},
  };
  {
    auto conn = store::get_db();
    store::upsert_page(conn.get(), {"https://fail.example/old", "Saved", "saved body", "", "2020-01-01T00:00:00", "", std::nullopt});
    conn->commit();
  }
  const auto job = create_import_job("mixed.html", Format::netscape, parsed);
  {
    ImportRunner runner(fetch());
    runner.wake();
    runner.wait_idle();
  }
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE url LIKE 'https://dup.example/%'"), 1);
  EXPECT_EQ(tags("https://dup.example/a"), "one, two");
  EXPECT_EQ(one("SELECT note FROM pages WHERE url = ?", "https://dup.example/a"), "second note");

  // Not fetched: saved from the file, its time the file's, and listed as a failure.
  EXPECT_EQ(one("SELECT title || '|' || body || '|' || note || '|' || last_modified FROM pages WHERE url = ?",
                "https://fail.example/x"),
            "From the file||a note|2019-05-06T07:08:09");
  EXPECT_EQ(tags("https://fail.example/x"), "t1, t2");
  // A saved page whose fetch fails now keeps what it had.
  EXPECT_EQ(one("SELECT title || '|' || body FROM pages WHERE url = ?", "https://fail.example/old"), "Saved|saved body");

  EXPECT_EQ(one("SELECT note FROM pages WHERE url = ?", "https://old.example/"), "my note");
  EXPECT_EQ(tags("https://old.example/"), "kept, new");

  const auto p = import_progress(job).value();
  EXPECT_EQ(progress_text(p), "3 / 6 fetched, 3 failed");
  const auto failures = import_failures(job, 10);
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].url, "https://fail.example/x");
  EXPECT_EQ(failures[0].error, "404 Client Error: Not Found");
  EXPECT_EQ(failures[2].url, "https://bad.example:99999/");  // cannot be cleaned: not saved at all
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE url LIKE '%bad.example%'"), 0);

  // Retried after the sites came back: fetched this time.
  fetcher_.healed_ = true;
  EXPECT_EQ(retry_failed_imports(job), 3);
  {
    ImportRunner runner(fetch());
    runner.wake();
    runner.wait_idle();
  }
  EXPECT_EQ(progress_text(import_progress(job).value()), "5 / 6 fetched, 1 failed");
  EXPECT_EQ(one("SELECT title FROM pages WHERE url = ?", "https://fail.example/x"), "fetched https://fail.example/x");
  EXPECT_EQ(tags("https://fail.example/x"), "t1, t2");
}

// Pages picked from a subscription: a page that cannot be fetched is not saved, and a page saved
// here already is left exactly as it is (title, note, destination hash and its own tags, so
// whether it is shared stays the user's choice). A job that a stop cut off (one entry done, the
// rest pending) goes on where it was with a new runner.
TEST_F(ImportJobs, PickJobsResumeAndKeepWhatThePageHad) {
  {
    auto conn = store::get_db();
    const auto id = store::upsert_page(conn.get(), {"https://mine.example/", "Mine", "", "my note", "2020-01-01T00:00:00",
                                                    "", std::nullopt});
    conn->run("UPDATE pages SET reticulum_dest = 'abc' WHERE id = ?", id);
    store::_set_page_tags(id, "old", &conn.get());
    conn->commit();
  }
  const auto job = create_pick_job("picked from Alice", {{"https://done.example/", ""},
                                                         {"https://mine.example/", "x,y"},
                                                         {"https://fail.example/z", "t"},
                                                         {"https://new.example/", ""}});
  {
    auto conn = store::get_db();  // as a stop leaves it: the first entry done before the stop
    conn->run("UPDATE import_entries SET state = 'fetched' WHERE job_id = ? AND url = 'https://done.example/'", job);
    conn->commit();
  }
  EXPECT_EQ(progress_text(import_progress(job).value()), "1 / 4 fetched, 0 failed");
  {
    ImportRunner runner(fetch());
    runner.wake();
    runner.wait_idle();
  }
  const auto p = import_progress(job).value();
  EXPECT_EQ(p.format, PICK_FORMAT);
  EXPECT_EQ(progress_text(p), "3 / 4 fetched, 1 failed");
  EXPECT_EQ(fetcher_.calls(), 3);  // the entry done before the stop is not fetched again
  EXPECT_EQ(one("SELECT title || '|' || note || '|' || reticulum_dest FROM pages WHERE url = ?", "https://mine.example/"),
            "Mine|my note|abc");
  EXPECT_EQ(tags("https://mine.example/"), "old");
  EXPECT_EQ(one("SELECT title FROM pages WHERE url = ?", "https://new.example/"), "fetched https://new.example/");
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE url LIKE '%fail.example%'"), 0);
  EXPECT_EQ(import_failures(job, 10).at(0).error, "404 Client Error: Not Found");
}

// A stop comes between entries: the fetches in hand when it comes (which fail, as a cancelled
// fetch does) leave their entries pending, not failed, and nothing of them is saved; a new
// runner fetches exactly those and the rest.
TEST_F(ImportJobs, StopLeavesTheEntriesInHandPendingForTheNextStart) {
  ParseResult parsed;
  for (int i = 0; i < 40; ++i) parsed.entries.push_back({"https://h" + std::to_string(i % 4) + ".example/p" + std::to_string(i), "", "", {}, ""});
  const auto job = create_import_job("stopped.txt", Format::text, parsed);

  std::mutex mutex;
  std::condition_variable changed;
  int in_hand = 0;
  bool released = false;
  {
    ImportRunner runner([&](const std::string&) -> fetch::FetchResult {
      std::unique_lock lock(mutex);
      ++in_hand;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      throw fetch::FetchError(fetch::FetchError::Kind::cancelled, fetch::FETCH_CANCELLED_TEXT);
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return in_hand == MAX_PARALLEL_FETCHES; });
    }
    std::thread stopping([&] { runner.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the stop is waiting on the fetches
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    stopping.join();
  }
  EXPECT_EQ(in_hand, MAX_PARALLEL_FETCHES);  // no entry was taken after the stop
  EXPECT_EQ(progress_text(import_progress(job).value()), "0 / 40 fetched, 0 failed");
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);

  {
    ImportRunner runner(fetch());
    runner.wait_idle();
  }
  EXPECT_EQ(fetcher_.calls(), 40);
  EXPECT_EQ(progress_text(import_progress(job).value()), "40 / 40 fetched, 0 failed");
}

TEST_F(ImportJobs, ProgressNumbers) {
  EXPECT_EQ(with_thousands(0), "0");
  EXPECT_EQ(with_thousands(999), "999");
  EXPECT_EQ(with_thousands(10000), "10,000");
  EXPECT_EQ(with_thousands(1234567), "1,234,567");
  EXPECT_EQ(progress_text({1, "f", "text", 10000, 412, 9, 9579, 0}), "412 / 10,000 fetched, 9 failed");
}

}  // namespace
}  // namespace bracken::library
