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
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/browser.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture_site.hpp"
#include "support/models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#ifdef BRACKEN_HAVE_ONNXRUNTIME
#include "semantic/embed.hpp"
#endif

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Row = std::vector<std::string>;

constexpr std::uint32_t SEED = 20261215;
constexpr int KILLS = 20;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The number that `text` holds after `prefix` ("https://r.example/12" -> 12), or -1 when it
// holds anything else.
int number_after(const std::string& text, const std::string& prefix) {
  if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() - prefix.size() > 6) return -1;
  int n = 0;
  for (std::size_t i = prefix.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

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

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A data directory with the program's own schema, filled by `fill` in one transaction.
void prepare_home(const fs::path& home, const std::function<void(store::Connection&)>& fill) {
  {
    ScopedEnv env;
    env.set("HOME", home.string());
    store::init_db();
  }
  store::Connection c(database_of(home));
  fill(c);
  c.commit();
}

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
  store::Connection conn(copy / "index.db");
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

// The checks find what they are there to find: a sound file passes; a full-text index that lost
// a row, or holds words its row no longer has, and a link whose page is gone do not.
TEST(CrashChecks, FindBrokenIndexesAndOrphans) {
  EXPECT_TRUE(has_content_table("CREATE VIRTUAL TABLE t USING fts5(a, content=pages, content_rowid=id)"));
  EXPECT_TRUE(has_content_table("CREATE VIRTUAL TABLE t USING fts5(a, CONTENT = 'pages')"));
  EXPECT_FALSE(has_content_table("CREATE VIRTUAL TABLE t USING fts5(a, content='')"));
  EXPECT_FALSE(has_content_table("CREATE VIRTUAL TABLE t USING fts5(a, content_rowid=id)"));

  struct Case {
    std::string name;
    std::string damage;  // run with the triggers and foreign keys out of the way
    std::string fault;   // the start of the one fault expected, empty for none
  };
  const Case cases[] = {
      {"sound", "", ""},
      {"index lost a row",
       "INSERT INTO pages_fts (pages_fts, rowid, title, body, url, note) SELECT 'delete', id, title, body, url, note FROM pages",
       "pages_fts integrity-check: "},
      {"index holds old words",
       "DROP TRIGGER pages_au; UPDATE pages SET body = 'new words'", "pages_fts integrity-check: "},
      {"remote index lost a row",
       "INSERT INTO remote_pages_fts (remote_pages_fts, rowid, title, url, note) SELECT 'delete', id, title, url, note FROM remote_pages",
       "remote_pages_fts integrity-check: "},
      {"link of a page that is gone", "PRAGMA foreign_keys = OFF; DELETE FROM pages", "foreign key: links "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    prepare_home(home.path(), [](store::Connection& conn) {
      conn.exec("INSERT INTO pages (url, title, body) VALUES ('https://a.example/', 'A', 'old words');"
                "INSERT INTO links (page_id, url, label) SELECT id, 'https://a.example/b', 'b' FROM pages;"
                "INSERT INTO subscriptions (dest_hash) VALUES ('00112233445566778899aabbccddeeff');"
                "INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, 'https://r.example/', 'R')");
    });
    if (!c.damage.empty()) {
      store::Connection conn(database_of(home.path()));
      conn.exec(c.damage);
      conn.commit();
    }
    const Strings faults = structural_faults(home.path());
    if (c.fault.empty()) {
      EXPECT_TRUE(faults.empty()) << join(faults, "\n");
    } else {
      ASSERT_EQ(faults.size(), 1u) << join(faults, "\n");
      EXPECT_TRUE(faults[0].starts_with(c.fault)) << faults[0];
    }
  }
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
  ASSERT_THAT(r.body, HasSubstr("Importing 100 page(s) from crash.html (bookmarks) in the background.")) << r.body;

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
      const int i = number_after(page.at(1), SITE + "/c/");
      const std::string fault = i < 0 ? "not a page of the file" : import_page_fault(db, page, i);
      if (fault.empty()) whole.insert(i);
      else {
        ++faulty;
        ADD_FAILURE() << page.at(1) << ": " << fault;
      }
    }
    // A done entry has its page; a page that was whole stays so.
    for (const auto& url : db.column("SELECT url FROM import_entries WHERE state <> 'pending'")) {
      const int i = number_after(url, SITE + "/c/");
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

// ---- (b) A sync of 5,000 remote pages ----------------------------------------------------------

constexpr int REMOTE_PAGES = 5000;
const std::string REMOTE_SITE = "https://r.example/";

std::string remote_title(int i, int generation) {
  return "R" + std::to_string(i) + " g" + std::to_string(generation);
}
std::string remote_note(int i) { return "river " + std::to_string(i); }

// A (the peer) shares 5,000 pages; B, subscribed to A, is killed while it syncs them. Every
// round A's titles move to a new generation and carry a modification time after any sync, so
// every sync of B, the first (a full list) and the later ones (the changes since), writes all
// 5,000 records. The records of one sync go in together: after a kill B holds none of them or
// all 5,000, all of one generation, each with its full-text entry.
TEST_F(CrashSafety, SyncOfFiveThousandRemotePages) {
  // Short waits for the path and the link, a long one for the big answer under the sanitizers.
  env_.set("BRACKEN_TEST_MESH_TIERS", "10,10,60,0.05;10,10,60,0.1");
  TempDir home_a, home_b;
  const int rns_port = free_port();
  write_file(home_a.path() / "rns" / "config", loopback_server_rns_config(rns_port));
  write_file(home_b.path() / "rns" / "config", loopback_client_rns_config(rns_port));
  prepare_home(home_a.path(), [](store::Connection& c) {
    c.exec("INSERT INTO settings (key, value) VALUES ('sharing_enabled', '1'), ('site_name', 'peer');"
           "INSERT INTO tags (name) VALUES ('c')");
    for (int i = 0; i < REMOTE_PAGES; ++i) {
      c.run("INSERT INTO pages (url, title, body, note, last_modified) VALUES (?, ?, '', ?, '2100-01-01T00:00:00')",
            REMOTE_SITE + std::to_string(i), remote_title(i, 0), remote_note(i));
      c.run("INSERT INTO page_tags (page_id, tag_id) SELECT last_insert_rowid(), id FROM tags WHERE name = 'c'");
    }
  });
  auto a = Program::start_server({}, home_a.path());
  const auto hash_line = a->wait_for_line_starting("Destination hash: <");
  ASSERT_TRUE(hash_line);
  const std::string hash = hash_line->substr(std::string("Destination hash: <").size(), 32);
  prepare_home(home_b.path(), [&](store::Connection& c) {
    c.run("INSERT INTO subscriptions (dest_hash, name) VALUES (?, 'peer')", hash);
  });
  const auto set_generation = [&](int generation) {
    store::Connection c(database_of(home_a.path()));
    c.run("UPDATE pages SET title = 'R' || substr(url, ?) || ' g' || ?",
          static_cast<std::int64_t>(REMOTE_SITE.size() + 1), static_cast<std::int64_t>(generation));
    c.commit();
  };
  const auto status = [&] { return ReadOnlyDb(database_of(home_b.path())).one("SELECT value FROM settings WHERE key = 'sync_status_1'"); };

  std::size_t faulty = 0;
  std::size_t stored_before = 0;
  const auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const Strings faults = structural_faults(home_b.path());
    EXPECT_TRUE(faults.empty()) << join(faults, "\n");
    ReadOnlyDb db(database_of(home_b.path()));
    const auto rows = db.rows("SELECT id, url, title, note, tags FROM remote_pages WHERE subscription_id = 1");
    std::set<int> generations;
    std::size_t whole = 0;
    for (const Row& row : rows) {
      const std::string& url = row.at(1);
      const int i = number_after(url, REMOTE_SITE);
      const auto mark = row.at(2).find(" g");
      const int generation = mark == std::string::npos ? -1 : number_after(row.at(2), row.at(2).substr(0, mark + 2));
      generations.insert(generation);
      const bool ok = i >= 0 && generation >= 0 && row.at(2) == remote_title(i, generation) &&
                      row.at(3) == remote_note(i) && row.at(4) == "c";
      if (ok) ++whole;
      else if (++faulty < 10) ADD_FAILURE() << url << ": stored in part: " << join(row, "|");
    }
    // Every row has its full-text entry (a word of every note finds them all; that the entries
    // hold the rows' own words is the FTS5 check against the content table above).
    const std::size_t indexed = std::stoul(db.one("SELECT count(*) FROM remote_pages_fts WHERE remote_pages_fts MATCH 'river'"));
    if (indexed != rows.size()) {
      faulty += indexed > rows.size() ? indexed - rows.size() : rows.size() - indexed;
      ADD_FAILURE() << indexed << " full-text entries for " << rows.size() << " remote pages";
    }
    // One sync is one transaction: none of its records, or all of them from one list.
    if (!rows.empty() && rows.size() != static_cast<std::size_t>(REMOTE_PAGES)) {
      faulty += rows.size();
      ADD_FAILURE() << rows.size() << " remote pages: a sync stored in part";
    }
    EXPECT_LE(generations.size(), 1u) << "records of " << generations.size() << " different lists";
    if (whole < stored_before) {
      faulty += stored_before - whole;
      ADD_FAILURE() << stored_before - whole << " remote pages lost";
    }
    stored_before = whole;
  };

  // A sync's length, learnt from each that ends before its kill; the kill falls within it. On a
  // machine where no sync ends within it for a few rounds, it grows, so that the kills still
  // reach the end of a sync (where B writes) and not only the transfer before it.
  auto sync_length = 10000ms;
  int rounds_without_end = 0;
  int during_sync = 0;
  std::unique_ptr<Program> b;
  for (int k = 0; k < KILLS; ++k) {
    set_generation(k);
    b = Program::start_server({}, home_b.path());
    const HttpReply r = Browser(b->port()).post("/subscriptions/sync/1", {});
    ASSERT_EQ(r.status, 302) << r.raw.substr(0, 300);
    const auto started = std::chrono::steady_clock::now();
    const auto delay = random_ms(0, static_cast<int>(sync_length.count()));
    bool ended = false;
    wait_until([&] {
      if (!ended && status().starts_with("done:")) {
        ended = true;
        sync_length = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      }
      return std::chrono::steady_clock::now() - started >= delay;
    }, delay + 1s);
    if (!ended && ++rounds_without_end >= 4) {
      sync_length = sync_length * 5 / 4;
      rounds_without_end = 0;
    }
    if (ended) rounds_without_end = 0;
    const std::string before_kill = status();
    ASSERT_FALSE(before_kill.starts_with("error:")) << before_kill;
    if (before_kill == "syncing") ++during_sync;
    kill_now(b);
    check("kill " + std::to_string(k + 1) + " at " + std::to_string(delay.count()) + " ms, " + before_kill);
  }
  set_generation(KILLS);
  b = Program::start_server({}, home_b.path());
  ASSERT_EQ(Browser(b->port()).post("/subscriptions/sync/1", {}).status, 302);
  ASSERT_TRUE(wait_until([&] { return status() != "syncing"; }, 180s)) << "the sync did not finish";
  EXPECT_EQ(status(), "done:" + std::to_string(REMOTE_PAGES));
  kill_now(b);
  check("finished");
  EXPECT_EQ(stored_before, static_cast<std::size_t>(REMOTE_PAGES));
  EXPECT_EQ(ReadOnlyDb(database_of(home_b.path())).one("SELECT count(*) FROM remote_pages WHERE title LIKE '% g" + std::to_string(KILLS) + "'"),
            std::to_string(REMOTE_PAGES));
  report("sync", KILLS, faulty, " (" + std::to_string(during_sync) + " of the kills while the sync ran)");
}

// ---- (c) A re-embedding ------------------------------------------------------------------------

#ifdef BRACKEN_HAVE_ONNXRUNTIME

constexpr int EMBED_PAGES = 40;
constexpr int EMBED_REMOTE_PAGES = 10;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string embed_body(int i) {
  std::string body;
  for (int j = 0; j < 3; ++j)
    body += (j ? "\n\n" : "") + std::string("Paragraph ") + std::to_string(j) + " of page " + std::to_string(i) +
            ": the heron waits in the reeds by the water, heron" + std::to_string(i) + ".";
  return body;
}

// What is wrong with one owner's chunks: none at all, or exactly `expected` in order, each with
// a vector of 384 finite floats of unit length. Empty when sound.
std::string chunk_fault(const std::vector<Row>& chunks, const Strings& expected) {
  if (chunks.empty()) return "";
  if (chunks.size() != expected.size()) return std::to_string(chunks.size()) + " of " + std::to_string(expected.size()) + " chunks";
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (chunks[c].at(0) != std::to_string(c)) return "chunk_index " + chunks[c].at(0) + " at " + std::to_string(c);
    if (chunks[c].at(1) != expected[c]) return "chunk text " + chunks[c].at(1);
    const std::string& blob = chunks[c].at(2);
    if (blob.size() != semantic::DIMS * sizeof(float)) return "a vector of " + std::to_string(blob.size()) + " bytes";
    const auto vec = semantic::_blob_to_vec(std::as_bytes(std::span(blob.data(), blob.size())));
    double norm = 0;
    for (const float v : vec) norm += static_cast<double>(v) * v;
    if (!std::isfinite(norm) || std::abs(std::sqrt(norm) - 1) > 1e-3) return "a vector of length " + std::to_string(std::sqrt(norm));
  }
  return "";
}

// A full re-embedding of 40 pages (three chunks each) and 10 remote pages, with the tiny model
// fetched from a model hub on 127.0.0.1, killed at random points of its run. A run starts over
// at every start (it deletes all chunks first), so the work is done by the last run; after
// every kill each page and remote page has its chunks whole, with their vectors, or none.
TEST_F(CrashSafety, ReembeddingOfEveryPage) {
  TempDir home, cache;
  FakeHub hub;
  const std::string repo = "Snowflake/snowflake-arctic-embed-s";
  hub.add_file(repo, "onnx/model_quantized.onnx", read_file(MODEL_DATA / "tiny" / "tiny-embed.onnx"), true);
  hub.add_file(repo, "tokenizer.json", read_file(MODEL_DATA / "tokenizer.json"), false);
  hub.add_file(repo, "tokenizer_config.json", "{}", false);
  for (const char* name : {"HF_TOKEN", "HF_TOKEN_PATH", "HF_HUB_OFFLINE", "HF_HOME", "XDG_CACHE_HOME", "http_proxy",
                           "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env_.unset(name);
  env_.set("HF_HUB_CACHE", cache.path().string());
  env_.set("HF_ENDPOINT", hub.endpoint());
  prepare_home(home.path(), [](store::Connection& c) {
    c.exec("INSERT INTO settings (key, value) VALUES ('semantic_search', '1'), ('use_reranker', '0');"
           "INSERT INTO subscriptions (dest_hash, name) VALUES ('00112233445566778899aabbccddeeff', 'peer')");
    for (int i = 0; i < EMBED_PAGES; ++i)
      c.run("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", "https://embed.example/" + std::to_string(i),
            "Reindex page " + std::to_string(i), embed_body(i));
    for (int i = 0; i < EMBED_REMOTE_PAGES; ++i)
      c.run("INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (1, ?, ?, ?)",
            "https://remote.example/" + std::to_string(i), "Remote " + std::to_string(i),
            "osprey" + std::to_string(i) + " note");
  });

  const auto tokenizer = semantic::Tokenizer::from_file(MODEL_DATA / "tokenizer.json", semantic::MAX_TOKENS);
  std::size_t faulty = 0;
  // Counts after a check: pages with chunks, remote pages with their chunk.
  std::size_t embedded = 0, remote_embedded = 0;
  const auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const Strings faults = structural_faults(home.path());
    EXPECT_TRUE(faults.empty()) << join(faults, "\n");
    ReadOnlyDb db(database_of(home.path()));
    // The pages themselves are never touched by a re-embedding.
    const std::size_t pages = std::stoul(db.one("SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'heron'"));
    if (pages != static_cast<std::size_t>(EMBED_PAGES)) {
      faulty += EMBED_PAGES - pages;
      ADD_FAILURE() << pages << " pages in the full-text index";
    }
    EXPECT_EQ(db.one("SELECT count(*) FROM chunks WHERE (page_id IS NULL) = (remote_page_id IS NULL)"), "0");
    embedded = remote_embedded = 0;
    for (const Row& page : db.rows("SELECT id, title, body FROM pages ORDER BY id")) {
      const auto chunks = db.rows("SELECT chunk_index, chunk_text, embedding FROM chunks WHERE page_id = ? ORDER BY chunk_index", {page.at(0)});
      const std::string fault = chunk_fault(chunks, semantic::chunk_text(page.at(1), page.at(2), tokenizer));
      if (!fault.empty()) {
        ++faulty;
        ADD_FAILURE() << "page " << page.at(0) << ": " << fault;
      } else if (!chunks.empty()) {
        ++embedded;
      }
    }
    for (const Row& remote : db.rows("SELECT id, title, note FROM remote_pages ORDER BY id")) {
      const auto chunks = db.rows("SELECT chunk_index, chunk_text, embedding FROM chunks WHERE remote_page_id = ?", {remote.at(0)});
      const std::string fault = chunk_fault(chunks, {remote.at(1) + ": " + remote.at(2)});
      if (!fault.empty()) {
        ++faulty;
        ADD_FAILURE() << "remote page " << remote.at(0) << ": " << fault;
      } else if (!chunks.empty()) {
        ++remote_embedded;
      }
    }
  };
  const auto progress = [&] {
    const std::string p = ReadOnlyDb(database_of(home.path())).one("SELECT value FROM settings WHERE key = 'reindex_progress'");
    return p == "<none>" || p.empty() ? 0 : std::stoi(p.substr(0, p.find('/')));
  };

  std::unique_ptr<Program> program;
  for (int k = 0; k < KILLS; ++k) {
    program = Program::start_server({}, home.path());
    const HttpReply r = Browser(program->port()).post("/reindex", {});
    ASSERT_EQ(r.status, 302) << r.raw.substr(0, 300);
    // Each run starts over: the kill falls after a random number of its pages (the whole list
    // included: then it meets the remote pages or the index rebuild).
    const int after = random_int(0, EMBED_PAGES);
    ASSERT_TRUE(wait_until([&] { return progress() >= after; }, 120s)) << "stuck before " << after;
    std::this_thread::sleep_for(random_ms(0, 150));
    kill_now(program);
    check("kill " + std::to_string(k + 1) + " after " + std::to_string(after) + " pages");
  }
  program = Program::start_server({}, home.path());
  Browser browser(program->port());
  ASSERT_EQ(browser.post("/reindex", {}).status, 302);
  const std::string all = "<p>" + std::to_string(EMBED_PAGES) + " of " + std::to_string(EMBED_PAGES) + " pages have embeddings.</p>";
  ASSERT_TRUE(wait_until([&] {
    const std::string page = browser.get("/reindex").body;
    return contains(page, all) && !contains(page, "<p class=\"meta\">Reindex");
  }, 180s)) << "the re-embedding did not finish";
  kill_now(program);
  check("finished");
  EXPECT_EQ(embedded, static_cast<std::size_t>(EMBED_PAGES));
  EXPECT_EQ(remote_embedded, static_cast<std::size_t>(EMBED_REMOTE_PAGES));
  report("reindex", KILLS, faulty);
}

#endif  // BRACKEN_HAVE_ONNXRUNTIME

}  // namespace
}  // namespace bracken::testing
