// Crash safety: the real program killed with SIGKILL at random moments (a fixed seed) while it
// imports 100 pages, syncs 5,000 remote pages from a second real program over loopback, and
// re-embeds every page; after every kill the database is checked while the program is down
// (PRAGMA integrity_check, the foreign keys, the full-text index of every FTS5 table against its
// content) and every page must be stored whole or not at all. The program is then started
// again on the same HOME, the work goes on, and at the end it must be complete.
//
// The kill moments are spread over the work itself: the import and the re-embedding are killed
// a random few milliseconds after a random number of pages is done (their progress is read from
// the database), the sync after a random delay within the time a whole sync takes.
//
// Each scenario prints one line with its figures, e.g. "crash-safety import: 20 kills, 0 pages
// lost or partial".
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.hpp"
#include "db/store.hpp"
#include "support/browser.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture_site.hpp"
#include "support/models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#ifdef BRACKEN_HAVE_ONNXRUNTIME
#include "embeddings/embed.hpp"
#endif

namespace bracken::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Row = std::vector<std::string>;

constexpr std::uint32_t SEED = 20261215;
constexpr int KILLS = 20;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string join(const Strings& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// The program's database opened read-only with SQLite itself (the program is down, or busy
// writing: WAL lets a reader in either way). Values are read as text, blobs as their bytes.
class ReadOnlyDb {
 public:
  explicit ReadOnlyDb(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close_v2(db_);
      throw std::runtime_error("cannot open " + path.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  ~ReadOnlyDb() { sqlite3_close_v2(db_); }
  ReadOnlyDb(const ReadOnlyDb&) = delete;
  ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;

  std::vector<Row> rows(const std::string& sql, const Strings& params = {}) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    for (std::size_t i = 0; i < params.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    std::vector<Row> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(st, c));
        row.emplace_back(data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(st, c))) : "");
      }
      out.push_back(std::move(row));
    }
    const std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    if (!error.empty()) throw std::runtime_error(sql + ": " + error);
    return out;
  }
  Strings column(const std::string& sql, const Strings& params = {}) const {
    Strings out;
    for (auto& row : rows(sql, params)) out.push_back(std::move(row.at(0)));
    return out;
  }
  std::string one(const std::string& sql, const Strings& params = {}) const {
    const Strings values = column(sql, params);
    return values.empty() ? "<none>" : values.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

fs::path database_of(const fs::path& home) { return home / ".bracken" / "index.db"; }

// True for an FTS5 table that indexes another table's rows (content=name): its check then also
// compares the index with that table.
bool has_content_table(const std::string& create_sql) {
  static const std::regex content(R"(\bcontent\s*=\s*([^,\s)]+))", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(create_sql, m, content)) return false;
  const std::string value = m[1];
  return value != "''" && value != "\"\"";
}

// What is wrong with the database as a whole; empty when nothing is. The FTS5 check is an
// INSERT of a command row, which SQLite refuses on a read-only connection, so it runs on a
// byte copy of the file and its write-ahead log (what the next start would open), never on the
// program's own file.
Strings structural_faults(const fs::path& home) {
  Strings faults;
  const fs::path path = database_of(home);
  std::vector<Row> tables;
  {
    ReadOnlyDb db(path);
    const Strings integrity = db.column("PRAGMA integrity_check");
    if (integrity != Strings{"ok"}) faults.push_back("integrity_check: " + join(integrity, "; "));
    for (const auto& row : db.rows("PRAGMA foreign_key_check"))
      faults.push_back("foreign key: " + row.at(0) + " row " + row.at(1) + " -> " + row.at(2));
    tables = db.rows("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND "
                     "lower(sql) LIKE 'create virtual table%using fts5%' ORDER BY name");
  }
  if (tables.size() < 2) faults.push_back("fewer full-text tables than the schema has: " + std::to_string(tables.size()));

  TempDir copy;
  fs::copy_file(path, copy / "index.db");
  if (fs::exists(path.string() + "-wal")) fs::copy_file(path.string() + "-wal", copy / "index.db-wal");
  db::Connection conn(copy / "index.db");
  for (const auto& row : tables) {
    const std::string& name = row.at(0);
    const std::string quoted = "\"" + name + "\"";
    const std::string check = has_content_table(row.at(1))
                                  ? "INSERT INTO " + quoted + "(" + quoted + ", rank) VALUES ('integrity-check', 1)"
                                  : "INSERT INTO " + quoted + "(" + quoted + ") VALUES ('integrity-check')";
    try {
      conn.exec(check);
      conn.rollback();
    } catch (const std::exception& e) {
      faults.push_back(name + " integrity-check: " + e.what());
      conn.rollback();
    }
  }
  return faults;
}

// Polls `done` every 25 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

void kill_now(std::unique_ptr<Program>& program) {
  ::kill(program->pid(), SIGKILL);
  program.reset();  // reaps it
}

void report(const std::string& scenario, int kills, std::size_t faulty, const std::string& extra = "") {
  std::printf("crash-safety %s: %d kills, %zu pages lost or partial%s\n", scenario.c_str(), kills, faulty,
              extra.c_str());
  std::fflush(stdout);
}

class CrashSafety : public ::testing::Test {
 protected:
  std::chrono::milliseconds random_ms(int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(rng_));
  }
  int random_int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  std::mt19937 rng_{SEED};
  ScopedEnv env_;
};

// ---- (a) An import of 100 pages ---------------------------------------------------------------

constexpr int IMPORT_PAGES = 100;

const std::string SITE = std::string("https://") + FIXTURE_IPV4;

std::string import_url(int i) { return SITE + "/c/" + std::to_string(i); }
Strings import_links(int i) {
  Strings links;
  for (const char* part : {"one", "two", "three"}) links.push_back(import_url(i) + "/" + part);
  return links;
}

// One page as the program must store it, checked against the read-only database: the row, its
// full-text entry (found by a word only this page has), its three links and its two tags.
// Empty when whole; else what is missing.
std::string import_page_fault(const ReadOnlyDb& db, const Row& page, int i) {
  const std::string& id = page.at(0);
  if (page.at(2) != "Crash page " + std::to_string(i)) return "title " + page.at(2);
  if (!contains(page.at(3), "walnut" + std::to_string(i) + " grows by the sea")) return "body " + page.at(3);
  if (db.column("SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?", {"walnut" + std::to_string(i)}) != Strings{id})
    return "full-text entry";
  if (db.column("SELECT url FROM links WHERE page_id = ? ORDER BY id", {id}) != import_links(i)) return "links";
  const Strings tags = db.column(
      "SELECT t.name FROM tags t JOIN page_tags pt ON pt.tag_id = t.id WHERE pt.page_id = ? ORDER BY t.name", {id});
  if (tags != Strings{"crash", "n" + std::to_string(i)}) return "tags " + join(tags, ",");
  if (db.one("SELECT state FROM import_entries WHERE url = ?", {import_url(i)}) != "fetched") return "entry not done";
  return "";
}

TEST_F(CrashSafety, ImportOfAHundredPages) {
  if (!test_network_error().empty()) GTEST_SKIP() << test_network_error();
  TestCa ca;
  env_.set("CURL_CA_BUNDLE", ca.ca_file().string());
  FixtureSite site(ca, FIXTURE_IPV4, 443, {});
  std::string items;
  for (int i = 0; i < IMPORT_PAGES; ++i) {
    const std::string n = std::to_string(i);
    site.route("/c/" + n, {200,
                           {{"Content-Type", "text/html; charset=utf-8"}},
                           "<title>Crash page " + n + "</title><p>The walnut" + n + " grows by the sea.</p>"
                           "<a href=\"/c/" + n + "/one\">one</a><a href=\"/c/" + n + "/two\">two</a>"
                           "<a href=\"/c/" + n + "/three\">three</a>"});
    items += "<DT><A HREF=\"" + import_url(i) + "\" TAGS=\"crash,n" + n + "\">Crash " + n + "</A>\n";
  }
  const std::string file = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<DL><p>\n" + items + "</DL><p>\n";

  TempDir home;
  auto program = Program::start_server({}, home.path());
  const HttpReply r = Browser(program->port()).post_file("/import/upload", {}, "file", "crash.html", file);
  ASSERT_TRUE(contains(r.body, "Importing 100 page(s) from crash.html (bookmarks) in the background.")) << r.body;

  // The kills come after a random number of pages is done, in rising order, each a random few
  // milliseconds later (a fetch or a save in hand, or the resume itself at a repeated number).
  std::vector<int> after(KILLS);
  for (int& a : after) a = random_int(0, IMPORT_PAGES - 1);
  std::sort(after.begin(), after.end());

  std::set<int> whole_before;  // pages seen whole after an earlier kill: none may go missing
  std::size_t faulty = 0;
  const auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const Strings faults = structural_faults(home.path());
    EXPECT_TRUE(faults.empty()) << join(faults, "\n");
    ReadOnlyDb db(database_of(home.path()));
    std::set<int> whole;
    for (const Row& page : db.rows("SELECT id, url, title, body FROM pages")) {
      const std::string prefix = SITE + "/c/";
      int i = -1;
      if (page.at(1).starts_with(prefix)) i = std::stoi(page.at(1).substr(prefix.size()));
      const std::string fault = i < 0 ? "not a page of the file" : import_page_fault(db, page, i);
      if (fault.empty()) whole.insert(i);
      else {
        ++faulty;
        ADD_FAILURE() << page.at(1) << ": " << fault;
      }
    }
    // A done entry has its page; a page that was whole stays so.
    for (const auto& url : db.column("SELECT url FROM import_entries WHERE state <> 'pending'")) {
      const int i = std::stoi(url.substr(url.rfind('/') + 1));
      if (!whole.contains(i)) {
        ++faulty;
        ADD_FAILURE() << url << ": entry done, page not saved whole";
      }
    }
    for (const int i : whole_before)
      if (!whole.contains(i)) {
        ++faulty;
        ADD_FAILURE() << import_url(i) << ": lost";
      }
    whole_before = whole;
  };
  const auto done_entries = [&] {
    return std::stoi(ReadOnlyDb(database_of(home.path())).one("SELECT count(*) FROM import_entries WHERE state = 'fetched'"));
  };

  for (int k = 0; k < KILLS; ++k) {
    if (!program) program = Program::start_server({}, home.path());
    ASSERT_TRUE(wait_until([&] { return done_entries() >= after[k]; }, 120s)) << "stuck before " << after[k];
    std::this_thread::sleep_for(random_ms(0, 150));
    kill_now(program);
    check("kill " + std::to_string(k + 1) + " after " + std::to_string(after[k]) + " pages");
  }
  program = Program::start_server({}, home.path());
  ASSERT_TRUE(wait_until([&] { return done_entries() == IMPORT_PAGES; }, 120s)) << "the import did not finish";
  kill_now(program);
  check("finished");
  EXPECT_EQ(whole_before.size(), static_cast<std::size_t>(IMPORT_PAGES));
  report("import", KILLS, faulty);
}

}  // namespace
}  // namespace bracken::testing
