// Starting the real program on a database file left by an earlier version: one without any
// full-text index over pages, remote pages or link labels. It starts, and a search finds the
// pages, remote pages and links that were already there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "store/sqlite.hpp"
#include "support/browser.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


// Written with the bare SQLite API: the tables as an early version made them, with rows, and
// no full-text tables or triggers at all.
void write_file_without_full_text(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  const char* sql =
      "CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT UNIQUE NOT NULL,"
      "  title TEXT, body TEXT, note TEXT DEFAULT '');"
      "CREATE TABLE links (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  page_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE, url TEXT NOT NULL, label TEXT);"
      "CREATE TABLE subscriptions (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  url TEXT UNIQUE NOT NULL, name TEXT DEFAULT '', auto_sync INTEGER DEFAULT 0,"
      "  last_sync TEXT DEFAULT '');"
      "CREATE TABLE remote_pages (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  subscription_id INTEGER NOT NULL REFERENCES subscriptions(id) ON DELETE CASCADE,"
      "  url TEXT NOT NULL, title TEXT, note TEXT DEFAULT '', UNIQUE(subscription_id, url));"
      "INSERT INTO pages (url, title, body) VALUES ('https://birds.example/kestrel', 'Kestrel notes',"
      "  'hovering falcons'), ('https://birds.example/wren', 'Wren', 'small and loud');"
      "INSERT INTO links (page_id, url, label) VALUES (2, 'https://moor.example/', 'kestrel country');"
      "INSERT INTO subscriptions (url, name) VALUES ('0123456789abcdef0123456789abcdef', 'Friend');"
      "INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, 'https://far.example/k', 'Kestrel afar');";
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(raw);
}

TEST(OldDatabaseE2E, StartsAndFindsWhatWasSavedBefore) {
  TempDir home;
  write_file_without_full_text(home.path() / ".bracken" / "index.db");
  std::unique_ptr<Program> program;
  ASSERT_NO_THROW(program = Program::start_server({}, home.path()));

  const HttpReply r = http_get(program->port(), "/?q=kestrel");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_THAT(r.body, HasSubstr(R"(<p class="meta">2 pages indexed)"));
  EXPECT_THAT(r.body, HasSubstr(R"(<a href="https://birds.example/kestrel" rel="noreferrer noopener">Kestrel notes</a>)"))
      << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr("No results in your index.")));
  EXPECT_THAT(r.body, HasSubstr(R"(<a href="https://moor.example/" rel="noreferrer noopener">kestrel country</a>)"));
  EXPECT_THAT(r.body, HasSubstr(R"(<summary>from Friend (1)</summary>)"));
}

// The same early file, as subscriptions and sharing meet it: the subscription's last_sync is
// that machine's clock, which a friend cannot compare with its own, so it is never used as a
// `since`; the shared list starts remembering removals from the upgrade on; edits, deletions
// and the settings work on it, and it opens again.
TEST(OldDatabaseE2E, UpgradesForSubscriptionsAndSharing) {
  TempDir home;
  const auto file = home.path() / ".bracken" / "index.db";
  write_file_without_full_text(file);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "UPDATE subscriptions SET last_sync = '2026-01-02 03:04:05'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto program = Program::start_server({}, home.path());
  Browser browser(program->port());
  const auto one = [&](const std::string& sql) {
    store::Connection c(file);
    return c.query_one<std::string>(sql).value_or("<none>");
  };
  EXPECT_EQ(one("SELECT watermark FROM subscriptions"), "");  // the next sync asks for everything
  EXPECT_EQ(one("SELECT last_sync FROM subscriptions"), "2026-01-02 03:04:05");
  const std::string history_from = one("SELECT value FROM settings WHERE key = 'share_history_from'");
  ASSERT_EQ(history_from.size(), 19u) << history_from;
  // A subscriber's since after the upgrade (a since in the second the history starts gets the
  // full list); the changes below come later.
  const std::string since =
      one("SELECT strftime('%Y-%m-%dT%H:%M:%S', value, '+1 second') FROM settings WHERE key = 'share_history_from'");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  // Sharing switched on through the settings form (it writes the sharing mode, whose triggers
  // must let the settings be saved), then a deletion and an edit.
  HttpReply r = browser.post("/style", {{"site_name", "old"}, {"sharing_enabled", "1"}, {"sharing_mode", "exclude_private"}});
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 500);
  ASSERT_EQ(one("SELECT value FROM settings WHERE key = 'sharing_enabled'"), "1");
  EXPECT_EQ(browser.post("/delete/2", {}).status, 302);  // wren
  EXPECT_EQ(browser.post("/edit/1", {{"title", "Kestrel, hovering"}, {"note", "over the moor"}}).status, 302);

  r = browser.get("/api/sites?since=" + since);
  ASSERT_EQ(r.status, 200);
  const auto doc = nlohmann::json::parse(r.body);
  ASSERT_TRUE(doc.contains("removed")) << r.body;
  EXPECT_EQ(doc["removed"], nlohmann::json::array({"https://birds.example/wren"})) << r.body;
  ASSERT_EQ(doc["sites"].size(), 1u) << r.body;
  EXPECT_EQ(doc["sites"][0]["title"], "Kestrel, hovering");
  EXPECT_EQ(doc["total"], 1);

  // The full-text index followed the edit and the deletion, and still does after a restart.
  program.reset();
  program = Program::start_server({}, home.path());
  r = http_get(program->port(), "/?q=hovering");
  EXPECT_THAT(r.body, HasSubstr("Kestrel, hovering")) << r.body;
  r = http_get(program->port(), "/?q=loud");
  EXPECT_THAT(r.body, Not(HasSubstr("birds.example/wren"))) << r.body;
  store::Connection c(file);
  EXPECT_EQ(c.query_one<std::string>("PRAGMA integrity_check").value_or(""), "ok");
  c.exec("INSERT INTO pages_fts(pages_fts) VALUES ('integrity-check')");
}

}  // namespace
}  // namespace bracken::testing
