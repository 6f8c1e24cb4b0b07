#include "web/query.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/sqlite.hpp"

namespace bracken::web {
namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "|") + item;
  return out;
}

// The parsed query in one line: its MATCH text, then each filter that is set.
std::string describe(const SearchQuery& q) {
  if (!q.uses_syntax) return "plain";
  std::string out = "match=" + fts_match(q);
  if (q.groups.empty() && !q.excluded.empty()) out += " excluded=" + fts_excluded(q);
  if (!q.tags.empty()) out += " tag=" + joined(q.tags);
  if (!q.excluded_tags.empty()) out += " -tag=" + joined(q.excluded_tags);
  if (!q.sites.empty()) out += " site=" + joined(q.sites);
  if (!q.excluded_sites.empty()) out += " -site=" + joined(q.excluded_sites);
  if (q.after) out += " after=" + *q.after;
  if (q.before) out += " before=" + *q.before;
  if (!q.health.empty()) out += " is=" + joined(q.health);
  if (!q.excluded_health.empty()) out += " -is=" + joined(q.excluded_health);
  return out;
}

struct Case {
  std::string query, parsed;
};

// Each operator alone and combined, malformed syntax (read as plain words) and hostile input.
const Case CASES[] = {
    // No syntax: searched as the plain query always was.
    {"", "plain"},
    {"solar punk", "plain"},
    {"the history of", "plain"},
    {"solar OR", "plain"},                       // OR at either end
    {"OR solar", "plain"},
    {"solar OR OR wind", "plain"},               // OR beside OR joins nothing
    {"-", "plain"},                              // a lone "-"
    {"solar - wind", "plain"},
    {"solar --wind", "plain"},                   // "--" is no exclusion
    {"\"unbalanced phrase", "plain"},
    {"solar \"", "plain"},
    {"\"\"", "plain"},                           // the empty phrase
    {"\"()\" -\"*\"", "plain"},                  // phrases of removed characters only
    {"tag:", "plain"},
    {"tag:\"\"", "plain"},
    {"tag:a,b", "plain"},                        // a comma separates tags: no tag name
    {"tag:\"unclosed", "plain"},
    {"site:", "plain"},
    {"site:..", "plain"},
    {"site:a b", R"(match="b"* site=a)"},
    {"site:x.org:80a", "plain"},                 // a port that is no number
    {"before:2024-02-30", "plain"},              // no such day
    {"is:", "plain"},
    {"is:broken", "plain"},                      // not a state the link checker records
    {"is:dead", "match= is=dead"},
    {"solar is:moved", R"(match="solar" is=moved)"},
    {"IS:Changed -is:dead is:changed", "match= is=changed -is=dead"},  // any case, once each
    {"is:dead tag:x site:a.org", "match= tag=x site=a.org is=dead"},
    {"after:2023-02-29", "plain"},
    {"before:24-01-01", "plain"},
    {"after:2024-1-1", "plain"},
    {"before:", "plain"},
    {"title:solar", "plain"},                    // not an operator of ours
    {"or and not", "plain"},
    // Phrases.
    {"\"exact phrase\"", R"(match="exact phrase")"},
    {"\"exact phrase\" solar", R"(match="exact phrase" AND "solar"*)"},
    {"\"the history of\"", R"(match="the history of")"},  // stopwords stay inside a phrase
    {"\"node.js\"x", R"(match="node.js" AND "x"*)"},
    // Exclusions.
    {"solar -wind", R"(match="solar" NOT ("wind"))"},
    {"-wind solar", R"(match="solar"* NOT ("wind"))"},
    {"solar -\"wind power\" -coal", R"(match="solar" NOT ("wind power" OR "coal"))"},
    {"-wind", R"(match= excluded=("wind"))"},
    {"solar -the", "plain"},                     // an excluded stopword is dropped like any stopword
    // OR.
    {"solar OR wind", R"(match=("solar" OR "wind"*))"},
    {"solar OR wind OR \"tidal power\" grid", R"(match=("solar" OR "wind" OR "tidal power") AND "grid"*)"},
    {"solar OR the wind", R"(match=("solar" OR "wind"*))"},  // a dropped word keeps the chain
    {"solar OR -wind", R"(match="solar" NOT ("wind"))"},
    {"solar OR tag:x wind", R"(match="solar" AND "wind"* tag=x)"},
    // Filters.
    {"tag:Rust", "match= tag=rust"},
    {"tag:\"Slow Web\" garden", R"(match="garden"* tag=slow web)"},
    {"TAG:a tag:b -tag:draft", "match= tag=a|b -tag=draft"},
    {"site:Example.org", "match= site=example.org"},
    {"site:https://www.example.org:8443/path?q=1", "match= site=example.org"},
    {"site:a.example site:b.example -site:c.a.example", "match= site=a.example|b.example -site=c.a.example"},
    {"after:2024-01-01 before:2024-02-01", "match= after=2024-01-01 before=2024-02-01"},
    {"after:2024-02-29", "match= after=2024-02-29"},  // a leap day
    {"before:2020-01-01 before:2021-01-01", "match= before=2021-01-01"},  // the last one wins
    {"solar tag:diy site:x.example after:2023-12-31 \"roof kit\" -lead",
     R"(match="solar" AND "roof kit" NOT ("lead") tag=diy site=x.example after=2023-12-31)"},
    // Hostile input: every value stays inside a quoted phrase or a bound parameter.
    {"\"say \"\"hi\"\"\"", R"(match="say " AND "hi")"},
    {"\"a' OR 1=1; --\" x", R"(match="a' OR 1=1; --" AND "x"*)"},
    {"\"NEAR(a b)\" \"x\" * ^", R"-(match="NEAR(a b)" AND "x")-"},
    {std::string("\"so\0lar\"", 8), R"(match="solar")"},
    {std::string("tag:a\0b", 7), "match= tag=ab"},
    {"\"caf\xC3\xA9 cr\xC3\xA8me\" -na\xC3\xAFve tag:\xC3\x89t\xC3\xA9 site:b\xC3\xBC" "cher.example",
     "match=\"caf\xC3\xA9 cr\xC3\xA8me\" NOT (\"na\xC3\xAFve\") tag=\xC3\xA9t\xC3\xA9 site=b\xC3\xBC" "cher.example"},
    {"\"solar\xE3\x80\x80" "power\"\xC2\xA0-coal", "match=\"solar\xE3\x80\x80power\" NOT (\"coal\")"},  // Unicode blanks
    {"site:\"x.org\"", "plain"},
};

TEST(ParseQuery, Table) {
  for (const auto& c : CASES) EXPECT_EQ(describe(parse_query(c.query)), c.parsed) << c.query;
}

// Every expression the parser builds is one FTS5 accepts, including for long and odd input.
TEST(ParseQuery, MatchTextIsNeverAnFtsError) {
  store::Connection conn(":memory:");
  conn.exec("CREATE VIRTUAL TABLE t USING fts5(body)");
  conn.run("INSERT INTO t (body) VALUES ('solar power for the roof')");
  conn.commit();
  std::vector<std::string> queries;
  for (const auto& c : CASES) queries.push_back(c.query);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "w" + std::to_string(i) + " OR \"x " + std::to_string(i) + "\" -y ";
  queries.push_back(many);
  queries.push_back(std::string(100'000, 'x'));
  queries.push_back(std::string(5'000, '"'));
  queries.push_back("\xFF\xFE \"\xC0\x80\" -\xED\xA0\x80");  // bytes that are not UTF-8
  for (const auto& q : queries) {
    const SearchQuery parsed = parse_query(q);
    for (const std::string& match : {fts_match(parsed), fts_excluded(parsed)}) {
      if (match.empty()) continue;
      EXPECT_NO_THROW(conn.query<long long>("SELECT rowid FROM t WHERE t MATCH ?", match)) << q.substr(0, 80);
    }
  }
}

TEST(ParseQuery, PositiveTextIsWhatIsLookedFor) {
  EXPECT_EQ(positive_text(parse_query("solar OR \"wind power\" -coal tag:x")), "solar wind power");
  EXPECT_EQ(positive_text(parse_query("-coal tag:x")), "");
}

TEST(HostWithinSite, Table) {
  struct Row {
    std::string host, site;
    bool within;
  };
  const Row rows[] = {
      {"example.org", "example.org", true},   {"blog.example.org", "example.org", true},
      {"a.b.example.org", "example.org", true}, {"badexample.org", "example.org", false},
      {"example.org.evil", "example.org", false}, {"org", "example.org", false},
      {"", "example.org", false},             {"example.org", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(host_within_site(r.host, r.site), r.within) << r.host << " " << r.site;
}

}  // namespace
}  // namespace bracken::web
