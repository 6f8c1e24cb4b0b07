// The reindex page: the disabled notice, the counts and the status line, and runs started from
// the form (their progress as written to the settings, a second post while one runs).
#include "web/reindex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "web/respond.hpp"
#include "web/settings.hpp"
#include "support/handler_test.hpp"
#include "support/models.hpp"
#include "util/priority.hpp"

#ifdef BRACKEN_HAVE_ONNXRUNTIME
#include "semantic/embed.hpp"
#include "semantic/index.hpp"
#endif

namespace bracken::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


// Exercises the reindex page and its background run on a small store with a test model, and looks
// at the HTML, the settings and the chunks rows. A submit returns while its thread may still be
// working, so tests call _wait_for_reindex before judging the outcome, and hold the database's
// write lock to watch a run that is still alive. Progress is one setting that is overwritten as
// the run goes on, so triggers copy its values into a log table. The tests that perform a run are
// built only with ONNX Runtime.
const std::string FORM_AND_BACK =
    R"(<form method="post" action="/reindex"><input type="hidden" name="_csrf" value=")";
const std::string BACK = R"(<p><a href="/">back to search</a></p>)";

// The model session and the vector index outlive a single test, so they are dropped before and
// after each one, and a working model file is put in place anew.
class ReindexPage : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
#ifdef BRACKEN_HAVE_ONNXRUNTIME
    semantic::_unload_session();
    semantic::_clear_index();
    testing::install_model(semantic::MODEL_DIR());
#endif
  }
  void TearDown() override {
    // Has to come first: a run still alive would go on using the session and index that are
    // dropped next.
    _wait_for_reindex();
#ifdef BRACKEN_HAVE_ONNXRUNTIME
    semantic::_unload_session();
    semantic::_clear_index();
#endif
  }

  static void sql(const std::string& statements) {
    auto conn = store::get_db();
    conn->exec(statements);
    conn->commit();
  }
  // Reads over a new connection, so it sees committed rows only. Counts come back as text too,
  // which is why they are compared with "1".
  static std::vector<std::string> strings(const std::string& query) {
    auto conn = store::get_db();
    return conn->query<std::string>(query);
  }
  // Every value the settings table receives for reindex_progress, in order.
  static void log_progress_writes() {
    // Saving a setting may insert its row or update it, so both events are logged. The triggers
    // are part of the database and not TEMP, so they also fire for writes made over the run's own
    // connection.
    sql("CREATE TABLE progress_log (n INTEGER PRIMARY KEY, value TEXT);"
        "CREATE TRIGGER progress_insert AFTER INSERT ON settings WHEN new.key = 'reindex_progress' "
        "BEGIN INSERT INTO progress_log (value) VALUES (new.value); END;"
        "CREATE TRIGGER progress_update AFTER UPDATE ON settings WHEN new.key = 'reindex_progress' "
        "BEGIN INSERT INTO progress_log (value) VALUES (new.value); END;");
  }
  static std::vector<std::string> progress_writes() { return strings("SELECT value FROM progress_log ORDER BY n"); }
};

// The setting is left untouched here, so this also covers a new store. The back link follows the
// notice directly, with no counts or form between them.
TEST_F(ReindexPage, SemanticSearchOffShowsOnlyTheNotice) {
  const std::string body = handle_reindex_form().body;
  EXPECT_THAT(body, HasSubstr(R"(<h2>semantic search index</h2><p>Semantic search is disabled. Enable it in <a href="/style">)"
                       R"(settings</a> to use embeddings.</p>)" + BACK));
  EXPECT_THAT(body, Not(HasSubstr("<form")));
  EXPECT_THAT(body, Not(HasSubstr("have embeddings")));
}

// Page A alone has chunks, which gives "1 of 3". The remote page is missing from the total as well
// as from the count.
TEST_F(ReindexPage, CountsAndStatus) {
  store::set_setting("semantic_search", "1");
  sql("INSERT INTO pages (url, title) VALUES ('https://a.example/', 'A'), ('https://b.example/', 'B'), "
      "('https://c.example/', 'C');"
      "INSERT INTO subscriptions (dest_hash) VALUES ('00112233445566778899aabbccddeeff');"
      "INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, 'https://r.example/', 'R');"
      // Two chunks of one page count once; a remote page's chunk not at all.
      "INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (1, 0, 'a', x'00'), (1, 1, 'b', x'00');"
      "INSERT INTO chunks (remote_page_id, chunk_index, chunk_text, embedding) VALUES (1, 0, 'r', x'00')");
  struct Case {
    std::string progress, status;
  };
  const Case cases[] = {
      {"", ""},
      {"2/3", R"(<p class="meta">Reindex in progress: 2/3</p>)"},
      {"<b>", R"(<p class="meta">Reindex in progress: &lt;b&gt;</p>)"},  // a stored value is escaped
  };
  for (const auto& c : cases) {
    // No run is alive in this test, so the status line comes from the stored value alone.
    store::set_setting("reindex_progress", c.progress);
    const std::string body = handle_reindex_form().body;
    // The pieces are matched as one unbroken string, so an empty status also proves that no status
    // paragraph is there. FORM_AND_BACK ends inside the token's value attribute, which is why the
    // token is put in right after it.
    EXPECT_THAT(body, HasSubstr("<h2>semantic search index</h2><p>1 of 3 pages have embeddings.</p>" + c.status + model_status_paragraph() +
                                   FORM_AND_BACK + _get_csrf_token() +
                                   R"("><button type="submit">reindex all pages</button></form>)" + BACK))
        << c.progress << "\n" << body;
  }
}

#ifdef BRACKEN_HAVE_ONNXRUNTIME

// Two pages have only a title and one only a body; either is enough to get a vector.
TEST_F(ReindexPage, RunReportsEachSavedPageThenEmptiesTheProgress) {
  store::set_setting("semantic_search", "1");
  sql("INSERT INTO pages (url, title, body) VALUES ('https://a.example/', 'Tide tables', ''), "
      "('https://b.example/', 'Lichen', ''), ('https://c.example/', '', 'Moss grows on the shaded side of walls.');"
      "INSERT INTO subscriptions (dest_hash) VALUES ('00112233445566778899aabbccddeeff');"
      "INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (1, 'https://r.example/', 'Fern', 'n')");
  // Must come before the submit, or the first steps of the run could be missed.
  log_progress_writes();

  const Response r = handle_reindex_submit({});
  EXPECT_EQ(r.status, 302);
  // Stops the test here when the header is missing, as the next line dereferences it.
  ASSERT_NE(r.headers.get("Location"), nullptr);
  EXPECT_EQ(*r.headers.get("Location"), "/reindex");
  _wait_for_reindex();

  // Three saved pages give three steps, and the empty value at the end takes the status line off
  // the page. The remote page is indexed, as the chunk count below shows, but adds no step.
  EXPECT_EQ(progress_writes(), (std::vector<std::string>{"1/3", "2/3", "3/3", ""}));
  const std::string body = handle_reindex_form().body;
  EXPECT_THAT(body, HasSubstr("<p>3 of 3 pages have embeddings.</p>" + model_status_paragraph() + FORM_AND_BACK)) << body;
  EXPECT_EQ(strings("SELECT COUNT(*) FROM chunks WHERE remote_page_id IS NOT NULL"), std::vector<std::string>{"1"});
  // The index in memory must hold as many vectors as the table has chunks once the run is over.
  EXPECT_EQ(std::to_string(semantic::_index_stats().size), strings("SELECT COUNT(*) FROM chunks").at(0));
}

// A page with neither title nor body leaves nothing to embed. It gets no chunk but still belongs
// to the total, hence 1 of 2 even after a complete run.
TEST_F(ReindexPage, PageWithoutTextIsNotCounted) {
  store::set_setting("semantic_search", "1");
  sql("INSERT INTO pages (url, title, body) VALUES ('https://a.example/', 'Tide tables', ''), "
      "('https://blank.example/', '', '')");
  handle_reindex_submit({});
  _wait_for_reindex();
  EXPECT_THAT(handle_reindex_form().body, HasSubstr("<p>1 of 2 pages have embeddings.</p>"));
}

TEST_F(ReindexPage, PostWhileARunIsAliveShowsThePageAndStartsNothing) {
  store::set_setting("semantic_search", "1");
  sql("INSERT INTO pages (url, title) VALUES ('https://a.example/', 'Tide tables')");
  log_progress_writes();
  {
    // Holding the write lock keeps the run from getting past its first step.
    store::Connection writer(store::DATABASE());
    // BEGIN IMMEDIATE takes SQLite's single write lock at once, not at the first write, so the run
    // is held up from the moment it starts.
    writer.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(handle_reindex_submit({}).status, 302);
    // The checks below mean something only while the run is alive, so the test ends here if it is
    // not.
    ASSERT_TRUE(_reindex_running());
    // No progress has been written yet, so the page says "running" without numbers.
    EXPECT_THAT(handle_reindex_form().body, HasSubstr(R"(<p class="meta">Reindex running...</p>)"));

    const Response again = handle_reindex_submit({});
    // 200 with the page itself, where a post that starts a run answers 302.
    EXPECT_EQ(again.status, 200);
    EXPECT_THAT(again.body, HasSubstr(R"(<p class="meta">Reindex running...</p>)" + model_status_paragraph() + FORM_AND_BACK));
    // The lock must be given up before the wait below, since the run cannot finish without
    // writing.
    writer.rollback();
  }
  _wait_for_reindex();
  EXPECT_FALSE(_reindex_running());
  EXPECT_EQ(progress_writes(), (std::vector<std::string>{"1/1", ""}));  // one run only
}

// The niceness of every thread of this process (field 19 of /proc/self/task/{tid}/stat).
std::multiset<int> thread_niceness() {
  // Several threads can share one niceness, and the test counts them, so duplicates have to be
  // kept.
  std::multiset<int> values;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');  // the name may hold blanks; the fields follow it
    // A thread that ended since the listing leaves nothing to read, so it is passed over.
    if (close == std::string::npos) continue;
    // Skips the bracket and the blank after it, so the first value read is field 3. For "12 (a b)
    // S 1" that is "S", and the loop counts on from there to 19.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int n = 3; n <= 19 && fields >> field; ++n)
      if (n == 19) values.insert(std::stoi(field));
  }
  return values;
}

TEST_F(ReindexPage, RunIsAThreadOfLowerPriorityThanThePages) {
  store::set_setting("semantic_search", "1");
  sql("INSERT INTO pages (url, title) VALUES ('https://a.example/', 'Tide tables')");
  // On Linux niceness belongs to the thread, so this asks for the one running the test, which
  // stands in for those serving pages.
  const int pages = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  // 19 is the highest niceness Linux allows; a sum beyond it would name a value that no thread can
  // have.
  const int background = std::min(pages + util::BACKGROUND_NICENESS, 19);
  // Other threads may already be at this niceness, so the test looks for a rise in their number
  // and not for a first one.
  const auto before = thread_niceness().count(background);
  {
    // Holding the write lock keeps the run waiting in its first step, where it can be seen.
    store::Connection writer(store::DATABASE());
    writer.exec("BEGIN IMMEDIATE");
    ASSERT_EQ(handle_reindex_submit({}).status, 302);
    bool seen = false;
    // The new thread may not have lowered its priority yet when the post returns. Polling gives it
    // about five seconds, 500 times 10 ms, and stops as soon as it is seen.
    for (int i = 0; i < 500 && !seen; ++i) {
      seen = thread_niceness().count(background) > before;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << "no thread at niceness " << background;
    writer.rollback();
  }
  _wait_for_reindex();
  // The change must stay with the run's thread. An ordinary process cannot lower its niceness
  // again, so a change made here would slow the pages for good.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), pages);
}

// The setting hides the form but does not hold back a post. The "<unset>" default tells a progress
// that was emptied from one that was never written.
TEST_F(ReindexPage, PostStartsARunWithSemanticSearchOff) {
  sql("INSERT INTO pages (url, title) VALUES ('https://a.example/', 'Tide tables')");
  EXPECT_EQ(handle_reindex_submit({}).status, 302);
  _wait_for_reindex();
  EXPECT_EQ(strings("SELECT COUNT(*) FROM chunks"), std::vector<std::string>{"1"});
  EXPECT_EQ(store::get_setting("reindex_progress", "<unset>"), "");
}

// A run that stops says where and why, on the console and on the page, until the next run;
// the vectors stored before it stay.
TEST_F(ReindexPage, AStoppedRunSaysWhereAndWhyOnTheConsoleAndThePage) {
  store::set_setting("semantic_search", "1");
  store::set_setting("reindex_progress", "7/9");  // left behind by a program that stopped mid-run
  // Page 1 already has a chunk, so it counts as done and the run stops at 1 of 2, on the page that
  // still needs the model.
  sql("INSERT INTO pages (url, title) VALUES ('https://a.example/', 'Tide tables'), ('https://b.example/', 'Lichen');"
      "INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (1, 0, 'Tide tables', x'00')");
  testing::install_model(semantic::MODEL_DIR(), testing::ModelFile::corrupt);
  ::testing::internal::CaptureStdout();
  // Called directly and not through the form, so it runs on this thread and its output is complete
  // when the capture ends.
  _run();
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, ::testing::StartsWith("Reindex stopped at 1 of 2: cannot load "));
  EXPECT_THAT(console, ::testing::EndsWith("\n"));
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1);
  // A run that fails empties the progress too, including the "7/9" from before, so the page does
  // not report a run that is over.
  EXPECT_EQ(store::get_setting("reindex_progress", "<unset>"), "");
  const std::string body = handle_reindex_form().body;
  const std::string shown = R"(<p class="meta">Reindex stopped at 1 of 2: cannot load )";
  EXPECT_THAT(body, HasSubstr("<p>1 of 2 pages have embeddings.</p>" + shown)) << body;
  EXPECT_THAT(body, HasSubstr(". The next run goes on from there.</p>" + model_status_paragraph() + FORM_AND_BACK)) << body;

  // The next run that completes takes the message away.
  semantic::_unload_session();
  // The working file replaces the corrupt one after the session was unloaded, so the next run has
  // to load the model afresh.
  testing::install_model(semantic::MODEL_DIR());
  ::testing::internal::CaptureStdout();
  _run();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The model paragraph follows the count directly, which leaves no room for the old message.
  EXPECT_THAT(handle_reindex_form().body, HasSubstr("<p>2 of 2 pages have embeddings.</p>" + model_status_paragraph()));
}

#endif  // BRACKEN_HAVE_ONNXRUNTIME

}  // namespace
}  // namespace bracken::web
