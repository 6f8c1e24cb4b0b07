// Importing files through the add page, end to end: the real program, files uploaded as a
// browser sends them, pages fetched in the background from fixture HTTPS sites inside this
// process's network namespace (see main.cpp), and an import cut off by SIGTERM or SIGKILL that
// goes on after a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "store/sqlite.hpp"
#include "support/browser.hpp"
#include "support/fixture_site.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string SITE = std::string("https://") + FIXTURE_IPV4;

CannedResponse html(std::string body) { return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)}; }

// The paragraph after the add form: the message shown to the user.
std::string message_of(const HttpReply& r) {
  const auto start = r.body.find("</form><p>");
  if (start == std::string::npos) return "<no form message>";
  const auto end = r.body.find("</p><a href=\"/\">back</a>", start);
  return r.body.substr(start + 10, end - start - 10);
}

std::string bookmark(const std::string& url, const std::string& title, const std::string& attributes = "") {
  return "<DT><A HREF=\"" + url + "\"" + attributes + ">" + title + "</A>\n";
}

std::string bookmark_file(const std::string& items) {
  return "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
         "<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n<DL><p>\n" + items + "</DL><p>\n";
}

class Store {
 public:
  explicit Store(const Program& program) : path_(program.home() / ".bracken" / "index.db") {}
  std::string one(const std::string& sql, const std::string& arg = "") {
    store::Connection c(path_);
    auto rows = arg.empty() ? c.query<std::string>(sql) : c.query<std::string>(sql, arg);
    return rows.empty() ? "<none>" : rows.front();
  }

 private:
  std::filesystem::path path_;
};

class ImportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_network_error().empty()) GTEST_SKIP() << test_network_error();
    ::setenv("TZ", "UTC", 1);  // file times are read as local time; inherited by the program
    ca_ = std::make_unique<TestCa>();
    ::setenv("CURL_CA_BUNDLE", ca_->ca_file().c_str(), 1);
  }
  void start(const std::filesystem::path& home = {}) {
    program_ = Program::start_server({}, home);
    browser_ = std::make_unique<Browser>(program_->port());
  }
  // Waits for a console line of the import (one per hundred entries, one at the end).
  std::optional<std::string> wait_for_progress(const std::string& text, std::chrono::seconds timeout) {
    return program_->wait_for_line([&](const std::string& line) { return line.starts_with("Import ") && contains(line, text); },
                                   timeout);
  }

  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(ImportE2E, BookmarkFileFromTheAddPageIsFetchedInTheBackground) {
  FixtureSite site(*ca_, FIXTURE_IPV4, 443, {});
  site.route("/b/1", html("<title>One fetched</title><p>first page</p>"));
  start();

  // The add page offers the upload with the page's CSRF token.
  const HttpReply page = browser_->get("/add");
  EXPECT_THAT(page.body, HasSubstr(R"(<form method="post" action="/import/upload" enctype="multipart/form-data"><input type="hidden" name="_csrf" value=")" +
                                      browser_->token() + "\">"));

  const std::string file = bookmark_file(
      "<DT><H3>Reading</H3>\n<DL><p>\n" + bookmark(SITE + "/b/1", "One", " TAGS=\"x\"") + "<DD>note &amp; one\n" +
      bookmark("javascript:void(0)", "a bookmarklet") + "</DL><p>\n" +
      bookmark("http://198.51.100.7/b/1/", "One again", " TAGS=\"y\"") +
      bookmark(SITE + "/b/missing", "Missing &lt;from&gt; the file", " ADD_DATE=\"1600000000\""));
  HttpReply r = browser_->post_file("/import/upload", {{"format", "auto"}}, "file", "C:\\Users\\me\\bookmarks.html", file);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(message_of(r),
            "Importing 3 page(s) from bookmarks.html (bookmarks) in the background. 1 entry skipped:<ul><li>link 2: "
            "javascript:void(0) (not a web address (only http and https are fetched))</li></ul>");
  ASSERT_TRUE(wait_for_progress("Import 1 (bookmarks.html): 2 / 3 fetched, 1 failed", std::chrono::seconds(60)));

  Store store(*program_);
  // The same page under two addresses: one page, with the tags of both and the file's note.
  EXPECT_EQ(store.one("SELECT count(*) FROM pages"), "2");
  EXPECT_EQ(store.one("SELECT title || '|' || note FROM pages WHERE url = ?", SITE + "/b/1"), "One fetched|note & one");
  EXPECT_EQ(store.one("SELECT group_concat(t.name, ', ') FROM (SELECT t.name FROM tags t JOIN page_tags pt ON t.id = pt.tag_id "
                      "JOIN pages p ON p.id = pt.page_id WHERE p.url = ? ORDER BY t.name) t",
                      SITE + "/b/1"),
            "reading, x, y");
  // Not fetched: saved from the file, with the file's time, and offered for a retry.
  EXPECT_EQ(store.one("SELECT title || '|' || body || '|' || last_modified FROM pages WHERE url = ?", SITE + "/b/missing"),
            "Missing <from> the file||2020-09-13T12:26:40");
  r = browser_->get("/add");
  EXPECT_THAT(r.body, HasSubstr(R"(<p class="import-progress">bookmarks.html: 2 / 3 fetched, 1 failed, 1 skipped</p>)"));
  EXPECT_THAT(r.body, HasSubstr("<li><a href=\"" + SITE + "/b/missing\" rel=\"noreferrer noopener\">" + SITE +
                                   "/b/missing</a>: 404 Client Error: Not Found for url: " + SITE + "/b/missing</li>"));
  EXPECT_THAT(r.body, HasSubstr(R"(<form method="post" action="/import/retry/1">)"));

  site.route("/b/missing", html("<title>Back again</title>"));
  EXPECT_EQ(message_of(browser_->post("/import/retry/1", {})), "Retrying 1 page(s).");
  ASSERT_TRUE(wait_for_progress("Import 1 (bookmarks.html): 3 / 3 fetched, 0 failed", std::chrono::seconds(60)));
  EXPECT_EQ(store.one("SELECT title || '|' || last_modified FROM pages WHERE url = ?", SITE + "/b/missing"),
            "Back again|2020-09-13T12:26:40");
}

TEST_F(ImportE2E, FormatIsAskedForWhenDetectionIsUnsure) {
  start();
  const std::string mixed = "my reading list\n" + SITE + "/t/1\n";
  EXPECT_EQ(message_of(browser_->post_file("/import/upload", {{"format", "auto"}}, "file", "list.txt", mixed)),
            "Could not tell what kind of file list.txt is. Choose its format in the list and upload it again.");
  EXPECT_EQ(message_of(browser_->post_file("/import/upload", {{"format", "text"}}, "file", "list.txt", mixed)),
            "Importing 1 page(s) from list.txt (text) in the background. 1 entry skipped:<ul><li>line 1: my reading list "
            "(not a web address)</li></ul>");
  EXPECT_EQ(message_of(browser_->post_file("/import/upload", {}, "file", "empty.csv", "")), "Choose a file to import.");
  EXPECT_EQ(message_of(browser_->post_file("/import/upload", {{"format", "json"}}, "file", "x.json", "{\"url\": 1}")),
            "Nothing to import from x.json: Expected a JSON array.");
}

// The fetched count of a progress line "Import 1 (big.html): 1,234 / 10,000 fetched, 0 failed",
// or -1 for any other line.
long long fetched_in(const std::string& line, const std::string& prefix) {
  if (!line.starts_with(prefix)) return -1;
  std::string digits;
  for (std::size_t i = prefix.size(); i < line.size() && line[i] != ' '; ++i) {
    if (line[i] >= '0' && line[i] <= '9') digits.push_back(line[i]);
    else if (line[i] != ',') return -1;
  }
  return digits.empty() ? -1 : std::stoll(digits);
}

// SIGTERM while the import has a fetch in hand that would take half a minute: the program
// stops between pages and exits 0, with the write-ahead log emptied into the database and the
// mesh identities written; the next start resumes the import from where it was.
TEST_F(ImportE2E, SigtermStopsBetweenPagesAndTheImportResumesAtTheNextStart) {
  auto site = std::make_unique<FixtureSite>(*ca_, FIXTURE_IPV4, 443, std::vector<std::string>{});
  constexpr int N = 12;
  std::string items;
  for (int i = 0; i < N; ++i) {
    CannedResponse slow = html("<title>Slow " + std::to_string(i) + "</title>");
    slow.stall_after = 0;
    slow.stall = std::chrono::seconds(30);
    site->route("/slow/" + std::to_string(i), slow);
    items += bookmark(SITE + "/slow/" + std::to_string(i), "Slow " + std::to_string(i));
  }
  TempDir home;
  start(home.path());
  EXPECT_EQ(message_of(browser_->post_file("/import/upload", {}, "file", "slow.html", bookmark_file(items))),
            "Importing 12 page(s) from slow.html (bookmarks) in the background.");
  for (int i = 0; i < 200 && site->connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GT(site->connections(), 0);

  const std::filesystem::path known = program_->rns_dir() / "storage" / "known_destinations";
  std::filesystem::remove(known);
  ::kill(program_->pid(), SIGTERM);
  const auto status = program_->wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(program_->wait_for_line_starting("Bracken stopped.", std::chrono::seconds(1)));
  EXPECT_TRUE(std::filesystem::exists(known));
  const std::filesystem::path wal = home.path() / ".bracken" / "index.db-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  Store store(*program_);
  EXPECT_EQ(store.one("SELECT count(*) FROM import_entries WHERE state = 'pending'"), "12");
  EXPECT_EQ(store.one("SELECT count(*) FROM pages"), "0");
  program_.reset();

  // A new site: the old one serves one connection at a time and would still be holding the
  // answer the stopped program gave up on.
  site.reset();
  site = std::make_unique<FixtureSite>(*ca_, FIXTURE_IPV4, 443, std::vector<std::string>{});
  for (int i = 0; i < N; ++i) site->route("/slow/" + std::to_string(i), html("<title>Now " + std::to_string(i) + "</title>"));
  start(home.path());
  EXPECT_TRUE(program_->wait_for_line_starting("Import 1 (slow.html): resuming at 0 / 12 fetched, 0 failed",
                                               std::chrono::seconds(10)));
  EXPECT_TRUE(wait_for_progress("Import 1 (slow.html): 12 / 12 fetched, 0 failed", std::chrono::seconds(60)));
}

// A file of 10,000 entries over four fixture sites; the program is killed with SIGKILL once a
// part is fetched and started again on the same data directory: the import goes on from where
// it was, and only what was in hand at the kill is fetched a second time. (Fetching all 10,000
// takes minutes in a sanitizer build; bench/import runs the whole file.)
TEST_F(ImportE2E, TenThousandEntriesResumeAfterAKill) {
  const char* addresses[] = {FIXTURE_IPV4, "198.51.100.8", "198.51.100.9", "198.51.100.10"};
  for (int i = 1; i < 4; ++i)
    ASSERT_EQ(std::system(("PATH=/usr/sbin:/sbin:/usr/bin:/bin ip addr replace " + std::string(addresses[i]) + "/32 dev lo").c_str()), 0);
  std::vector<std::unique_ptr<FixtureSite>> sites;
  for (const char* address : addresses) sites.push_back(std::make_unique<FixtureSite>(*ca_, address, 443, std::vector<std::string>{}));
  constexpr int N = 10000, STEP = 150;
  std::string items;
  for (int i = 0; i < N; ++i) {
    const std::string path = "/p/" + std::to_string(i);
    sites[i % 4]->route(path, html("<title>Page " + std::to_string(i) + "</title><p>text</p>"));
    items += bookmark(std::string("https://") + addresses[i % 4] + path, "Page " + std::to_string(i), " TAGS=\"big\"");
  }
  TempDir home;
  start(home.path());
  EXPECT_EQ(message_of(browser_->post_file("/import/upload", {}, "file", "big.html", bookmark_file(items))),
            "Importing 10,000 page(s) from big.html (bookmarks) in the background.");
  const std::string line_prefix = "Import 1 (big.html): ";
  ASSERT_TRUE(program_->wait_for_line([&](const std::string& l) { return fetched_in(l, line_prefix) >= STEP; },
                                      std::chrono::seconds(90)));
  ::kill(program_->pid(), SIGKILL);
  program_.reset();

  start(home.path());
  const auto resumed = program_->wait_for_line_starting(line_prefix + "resuming at ", std::chrono::seconds(10));
  ASSERT_TRUE(resumed);
  const long long at = fetched_in(*resumed, line_prefix + "resuming at ");
  EXPECT_GE(at, STEP);
  EXPECT_THAT(*resumed, HasSubstr(" / 10,000 fetched, 0 failed")) << *resumed;
  EXPECT_EQ(browser_->get("/").status, 200);  // usable while it runs
  ASSERT_TRUE(program_->wait_for_line([&](const std::string& l) { return fetched_in(l, line_prefix) >= at + STEP; },
                                      std::chrono::seconds(90)));
  EXPECT_THAT(browser_->get("/add").body, HasSubstr("<p class=\"import-progress\">big.html: "));

  // Every page fetched is saved once, with the file's tag; the kill cost at most the fetches
  // that were in hand.
  std::map<std::string, int> seen;
  std::size_t total = 0;
  for (const auto& s : sites)
    for (const auto& r : s->requests()) {
      ++seen[r.local_address + r.target];
      ++total;
    }
  EXPECT_LE(total - seen.size(), 4u);
  Store store(*program_);
  // One statement, one snapshot: the import goes on meanwhile.
  EXPECT_EQ(store.one("SELECT (SELECT count(*) FROM pages WHERE url LIKE '%/p/%') - "
                      "(SELECT count(*) FROM import_entries WHERE state = 'fetched')"),
            "0");
  EXPECT_EQ(store.one("SELECT count(*) FROM pages p JOIN import_entries e ON e.url = p.url WHERE e.state = 'pending'"), "0");
}

}  // namespace
}  // namespace bracken::testing
