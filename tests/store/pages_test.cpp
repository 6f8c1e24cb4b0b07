/*
 * Checks how saving a page behaves when its URL is new and when it is already stored. Each save
 * goes through upsert_page on one connection, and the row is then read back by the id that call
 * returned. The full-text table and the open transaction are checked at the end, after all saves.
 */
#include "store/pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "store/store.hpp"
#include "store/temp_home.hpp"

namespace bracken::store {
namespace {

class UpsertPage : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    init_db();
  }
  using Row = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
  // Reads the six saved columns in a fixed order, with the destination last. A missing id makes
  // value() throw.
  static Row row(Connection& conn, std::int64_t id) {
    return conn.query_one<std::string, std::string, std::string, std::string, std::string, std::string>(
                   "SELECT title, body, note, last_modified, summary, reticulum_dest FROM pages WHERE id = ?", id)
        .value();
  }
};

// One row per URL: a second save updates it in place, keeping its id; the destination hash is
// replaced only when one is given.
TEST_F(UpsertPage, InsertsThenUpdatesInPlace) {
  auto conn = get_db();
  const auto id = upsert_page(*conn, {"https://a.example/", "T1", "B1", "N1", "2024-01-01T00:00:00", "S1", "dest"});
  EXPECT_EQ(row(*conn, id), (Row{"T1", "B1", "N1", "2024-01-01T00:00:00", "S1", "dest"}));

  // The empty note and summary overwrite the old values, but nullopt leaves "dest" alone.
  EXPECT_EQ(upsert_page(*conn, {"https://a.example/", "T2", "B2", "", "2024-01-02T00:00:00", "", std::nullopt}), id);
  EXPECT_EQ(row(*conn, id), (Row{"T2", "B2", "", "2024-01-02T00:00:00", "", "dest"}));

  // An empty string counts as a given destination, so it clears the stored one.
  EXPECT_EQ(upsert_page(*conn, {"https://a.example/", "T3", "B3", "N3", "2024-01-03T00:00:00", "S3", ""}), id);
  EXPECT_EQ(row(*conn, id), (Row{"T3", "B3", "N3", "2024-01-03T00:00:00", "S3", ""}));

  const auto other = upsert_page(*conn, {"https://b.example/", "O", "", "", "2024-01-04T00:00:00", "", std::nullopt});
  EXPECT_NE(other, id);
  EXPECT_EQ(std::get<5>(row(*conn, other)), "");  // the column default
  EXPECT_EQ(conn->query_one<int>("SELECT count(*) FROM pages"), 2);
  // The search index must follow updates as well as inserts.
  EXPECT_EQ(conn->query_one<int>("SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'B3'"), 1);
  EXPECT_TRUE(conn->in_transaction());  // the caller commits
}

}  // namespace
}  // namespace bracken::store
