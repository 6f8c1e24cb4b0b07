// Starting the real program on a database file left by an earlier version: one without any
// full-text index over pages, remote pages or link labels. It starts, and a search finds the
// pages, remote pages and links that were already there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace bracken::testing
