/*
 * Feeds archives held in strings to the record reader and checks both outcomes: the typed records
 * of a well-formed archive, and the exception, with its kind and line, for one that is refused.
 */
#include "library/archive_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace bracken::library {
namespace {

const std::string HEADER = "{\"format\":\"bracken-archive\",\"version\":1}\n";

// Reads to the end, since a fault may lie past the first records; a refusal on the way discards
// those already gathered.
std::vector<ArchiveRecord> read_all(const std::string& data) {
  ArchiveReader reader(data);
  std::vector<ArchiveRecord> records;
  while (auto record = reader.next()) records.push_back(std::move(*record));
  return records;
}

// Reading needs no database and no clock: a page without a time says so, and the restore
// decides what it becomes.
TEST(ArchiveReader, ReadsCheckedRecordsWithoutAStore) {
  const auto records = read_all(
      HEADER +
      R"({"type":"page","url":"HTTP://Example.COM:80/a/","title":"A","tags":["x"],"links":[{"url":"https://b.example/"},{"url":"javascript:x"}]})"
      "\n"
      R"({"type":"page","url":"https://c.example/","last_modified":"2026-01-02T03:04:05"})"
      "\n"
      R"({"type":"setting","key":"bookmark_token","value":"s3cret"})"
      "\n"
      R"({"type":"end","records":3})"
      "\n");
  // Two pages and one setting: the end record counts them but is not returned itself.
  ASSERT_EQ(records.size(), 3u);
  const auto& first = std::get<ArchivePage>(records[0]);
  // The scheme becomes https, the host lower case, and port 80 and the trailing slash go.
  EXPECT_EQ(first.url, "https://example.com/a");
  EXPECT_FALSE(first.last_modified.has_value());
  ASSERT_EQ(first.links.size(), 1u);
  EXPECT_EQ(first.links_dropped, 1);
  EXPECT_EQ(std::get<ArchivePage>(records[1]).last_modified, "2026-01-02T03:04:05");
  // An unknown type still takes its place in the results, as a skip with a reason.
  EXPECT_EQ(std::get<ArchiveSkip>(records[2]).reason, ArchiveSkipReason::unknown_record);
}

TEST(ArchiveReader, RefusalsComeAsKinds) {
  struct Case {
    std::string data;
    ArchiveRefusal kind;
    // 0 leaves the line unchecked.
    long long line;
  };
  const Case cases[] = {
      {"{\"format\":\"other\",\"version\":1}\n", ArchiveRefusal::not_archive, 0},
      {"{\"format\":\"bracken-archive\",\"version\":9}\n", ArchiveRefusal::newer_version, 1},
      {HEADER + "{\"type\":\"page\"}\n", ArchiveRefusal::damaged, 2},  // cut short
      {HEADER + "{nope\n{\"type\":\"end\",\"records\":1}\n", ArchiveRefusal::damaged, 2},
      {HEADER + "{\"type\":\"end\",\"records\":1}\n", ArchiveRefusal::damaged, 2},
      {HEADER + "{\"type\":\"end\",\"records\":0}\n\n{}\n", ArchiveRefusal::damaged, 4},
  };
  for (const auto& c : cases) {
    try {
      read_all(c.data);
      ADD_FAILURE() << c.data << " was read";
    } catch (const ArchiveRefused& refusal) {
      EXPECT_EQ(refusal.kind(), c.kind) << c.data;
      if (c.line) {
        EXPECT_EQ(refusal.line(), c.line) << c.data;
      }
    }
  }
}

}  // namespace
}  // namespace bracken::library
