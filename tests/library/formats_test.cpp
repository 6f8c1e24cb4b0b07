// Reading import files: hand-made files in each format (tests/data/import), detection, and the
// edge cases of each reader.
#include "library/formats.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <ctime>
#include <fstream>
#include <sstream>

namespace bracken::library {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(BRACKEN_SOURCE_DIR) + "/tests/data/import/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Times in the files are read as local time: the tests fix the zone.
class ImportFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

using Tags = std::vector<std::string>;

TEST_F(ImportFormats, BookmarkFileFoldersBecomeTagsAndEveryAttributeIsRead) {
  const ParseResult r = parse_netscape(fixture("nested.html"));
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.entries.size(), 4u);
  // The toolbar folder says where a bookmark sat, not what it is about: no tag.
  EXPECT_EQ(r.entries[0], (Entry{"https://example.org/toolbar", "On the toolbar", "", {}, "2020-09-13T12:26:41"}));
  // Entities in attributes and text; TAGS joined to the folder; the description is the note;
  // the duplicate further down adds its tag and nothing else.
  EXPECT_EQ(r.entries[1], (Entry{"https://example.org/a?x=1&y=2", "Tom & Jerry's <b> caf\xc3\xa9 \xe2\x98\xba",
                                 "A note about\n the essay & more", Tags{"Reading", "Long Read", "essays", "again"},
                                 "2020-09-13T12:26:42"}));
  // Every folder on the path is a tag; a comma in a folder name cannot split it.
  EXPECT_EQ(r.entries[2], (Entry{"https://example.org/deep", "Deep link", "", Tags{"Reading", "Deep Nested"}, ""}));
  // ADD_DATE in milliseconds.
  EXPECT_EQ(r.entries[3], (Entry{"http://example.net/", "Milliseconds", "", {}, "2020-09-13T12:26:43"}));
  ASSERT_EQ(r.skipped.size(), 2u);
  EXPECT_EQ(r.skipped[0].reason, SkipReason::unsupported_scheme);
  EXPECT_EQ(r.skipped[0].what, "javascript:alert(1)");
  EXPECT_EQ(r.skipped[1].reason, SkipReason::no_url);
}

TEST_F(ImportFormats, CharacterSets) {
  // No declaration and bytes that are not UTF-8: windows-1252 (smart quotes included).
  ParseResult r = parse_netscape(fixture("latin1.html"));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].title, "R\xc3\xa9sum\xc3\xa9 \xe2\x80\x9cquoted\xe2\x80\x9d");
  EXPECT_EQ(r.entries[0].tags, Tags{"Caf\xc3\xa9"});

  // A declared charset wins over the guess; a UTF-8 byte-order mark is dropped.
  const std::string koi8 =
      "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=KOI8-R\"><DL><DT><A HREF=\"https://x.example/\">\xf0\xd2\xc9</A></DL>";
  r = parse_netscape(koi8);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].title, "\xd0\x9f\xd1\x80\xd0\xb8");  // "При"
  r = parse_text("\xef\xbb\xbfhttps://bom.example/\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].url, "https://bom.example/");
}

// A CSV, text or JSON file declares no character set inside it: a note quoting a page's
// <meta charset> is text, and a file of valid UTF-8 stays UTF-8 (only a bookmark file, which is
// markup, is read by its declaration).
TEST_F(ImportFormats, QuotedMetaDeclarationsDoNotChangeHowPlainFilesRead) {
  const std::string meta = "<meta charset=koi8-r>";
  const std::string cafe = "caf\xc3\xa9";
  ParseResult r = parse_csv("url,title,note\nhttps://x.example/," + cafe + ",\"" + meta + "\"\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].title, cafe);
  EXPECT_EQ(r.entries[0].note, meta);
  r = parse_json_export(R"([{"url": "https://x.example/", "title": ")" + cafe + R"(", "note": ")" + meta + "\"}]");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].title, cafe);
  EXPECT_EQ(detect_format(R"([{"url": "https://x.example/", "note": ")" + meta + cafe + "\"}]"), Detected::json);
}

TEST_F(ImportFormats, ReadLaterCsvWithQuotedCommasAndMissingColumns) {
  const ParseResult r = parse_csv(fixture("readlater.csv"));
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(r.entries[0], (Entry{"https://example.org/1", "Commas, everywhere", "", Tags{"a", "b"}, "2020-09-13T12:26:40"}));
  EXPECT_EQ(r.entries[1], (Entry{"https://example.org/2", "Quote \"inside\"", "", {}, "2020-09-13T12:28:20"}));
  EXPECT_EQ(r.entries[2], (Entry{"https://example.org/3", "Missing columns", "", {}, ""}));
  EXPECT_EQ(r.entries[3], (Entry{"https://example.org/4", "Multi line", "", Tags{"c"}, "2021-03-04T05:06:07"}));
  ASSERT_EQ(r.skipped.size(), 2u);
  EXPECT_EQ(r.skipped[0].reason, SkipReason::no_url);
  EXPECT_EQ(r.skipped[0].position, 7u);  // the line the record starts on (a quoted field spans two)
  EXPECT_EQ(r.skipped[1].reason, SkipReason::unsupported_scheme);
}

TEST_F(ImportFormats, CsvWithoutHeaderReadsUrlTitleTimeTags) {
  const ParseResult r = parse_csv("https://example.org/x,X,1600000000,\"p,q\"\r\nhttps://example.org/y\r\n");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0], (Entry{"https://example.org/x", "X", "", Tags{"p", "q"}, "2020-09-13T12:26:40"}));
  EXPECT_EQ(r.entries[1].url, "https://example.org/y");
}

// Stored times compare as text, so a time is in the layout with a four-digit year or absent:
// numbers far beyond any clock (here in seconds, then read as microseconds) give no time.
TEST_F(ImportFormats, TimesBeyondTheYear9999AreNoTime) {
  const struct {
    std::int64_t value;
    std::string expected;
  } cases[] = {
      {1600000000, "2020-09-13T12:26:40"},
      {99999999999999, "5138-11-16T09:46:39"},  // milliseconds: the latest time taken
      {9000000000000000000, ""},               // microseconds: the year 287,000
      {std::numeric_limits<std::int64_t>::max(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_from_epoch(c.value), c.expected) << c.value;
  const ParseResult r = parse_csv("https://x.example/,X,9000000000000000000\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].saved_at, "");
}

TEST_F(ImportFormats, PlainTextOneUrlPerLine) {
  const ParseResult r = parse_text(fixture("urls.txt"));
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].url, "https://example.org/one");
  EXPECT_EQ(r.entries[1].url, "https://example.org/two");
  ASSERT_EQ(r.skipped.size(), 2u);
  EXPECT_EQ(r.skipped[0].position, 5u);
  EXPECT_EQ(r.skipped[0].reason, SkipReason::not_a_url);
  EXPECT_EQ(r.skipped[1].what, "see https://example.org/four");
}

TEST_F(ImportFormats, OwnJsonExportHasNoEntryCap) {
  std::string json = "[";
  for (int i = 0; i < 250; ++i) json += (i ? "," : "") + std::string(R"({"url": "https://example.org/)") + std::to_string(i) + R"(", "title": "T", "note": "n"})";
  json += R"(, 7, {"url": null}, {"url": "https://example.org/t", "tags": ["x", 3, "y"], "note": 5}])";
  const ParseResult r = parse_json_export(json);
  ASSERT_EQ(r.entries.size(), 251u);
  EXPECT_EQ(r.entries[0], (Entry{"https://example.org/0", "T", "n", {}, ""}));
  EXPECT_EQ(r.entries[250], (Entry{"https://example.org/t", "", "", Tags{"x", "y"}, ""}));
  EXPECT_EQ(r.skipped.size(), 2u);
  EXPECT_EQ(parse_json_export("{\"url\": \"x\"}").error, "Expected a JSON array.");
  EXPECT_EQ(parse_json_export("[{").error, "Invalid JSON.");
}

TEST_F(ImportFormats, LimitsAreReportedNeverCut) {
  const std::string longest = "https://example.org/" + std::string(MAX_URL_LENGTH - 20, 'a');
  const ParseResult r = parse_text(longest + "\n" + longest + "b\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].url, longest);
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].reason, SkipReason::url_too_long);
  EXPECT_EQ(describe(r.skipped[0].reason), "URL longer than 8192 characters");
}

TEST_F(ImportFormats, DetectionByContent) {
  const struct {
    std::string content;
    Detected expected;
  } cases[] = {
      {fixture("nested.html"), Detected::netscape},
      {fixture("latin1.html"), Detected::netscape},
      {"<DL><p><DT><A HREF=\"https://x.example/\">x</A></DL>", Detected::netscape},
      {fixture("readlater.csv"), Detected::csv},
      {"https://a.example/,A\nhttps://b.example/,B\n", Detected::csv},
      {fixture("urls.txt"), Detected::unsure},  // prose and addresses mixed: ask
      {"https://a.example/\r\nhttps://b.example/x\n", Detected::text},
      {"\xef\xbb\xbf  [{\"url\": \"https://a.example/\"}]", Detected::json},
      {"{\"url\": \"https://a.example/\"}", Detected::unsure},
      {"[not json", Detected::unsure},
      {"<html><body>hello</body></html>", Detected::unsure},
      {"", Detected::unsure},
      {"just some words\nand more", Detected::unsure},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_format(c.content), c.expected) << c.content.substr(0, 60);
}

TEST_F(ImportFormats, HostileInputNeverBreaksAReader) {
  const std::string inputs[] = {"<", "<a href=\"", "<DL><DL></DL></DL></DL><DD>x<DT><H3>", "\"", "\"a,\"\"",
                                std::string(1, '\0') + "https://x.example/", "&#xFFFFFFFF;&#0;&#;&", "<!--"};
  for (const auto& input : inputs) {
    for (Format f : {Format::netscape, Format::csv, Format::text, Format::json}) (void)parse_import(input, f);
    (void)detect_format(input);
  }
  EXPECT_EQ(decode_entities("&#xFFFFFFFF;&#0;&amp&unknown;"), "\xef\xbf\xbd\xef\xbf\xbd&amp&unknown;");
}

}  // namespace
}  // namespace bracken::library
