// The archive taken out of one instance and restored into another, damaged and hostile
// archives, and the browser bookmark file.
#include "web/archive.hpp"
#include "web/import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "store/pages.hpp"
#include "store/store.hpp"
#include "fetch/url.hpp"
#include "web/templates.hpp"
#include "web/dispatch.hpp"
#include "web/pages.hpp"
#include "web/search.hpp"
#include "support/handler_test.hpp"
#include "support/temp_dir.hpp"
#include "store/tags.hpp"

namespace bracken::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::contains;
using json = nlohmann::json;

std::string read_all(std::FILE* file) {
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

Request get(std::string path) {
  Request r;
  r.path = std::move(path);
  return r;
}

Request restore_request(std::string bytes) {
  Request r;
  r.method = "POST";
  r.path = "/restore";
  r.body.add("_csrf", _get_csrf_token());
  r.files.push_back(UploadedFile{"archive", "a.jsonl", "application/x-ndjson", std::move(bytes)});
  return r;
}

// The message paragraph at the foot of the settings page.
std::string message_of(const Response& r) {
  const auto end = r.body.rfind("</p><p><a href=\"/\">back</a>");
  const auto start = r.body.rfind("<p>", end);
  return end == std::string::npos ? "" : r.body.substr(start + 3, end - start - 3);
}

// Files this process holds open in the data directory that have no name any more: the spooled
// uploads and exports.
int open_spool_files() {
  const std::string dir = std::filesystem::canonical(store::DATA_DIR()).string();
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(dir + "/") && target.ends_with("(deleted)")) ++count;
  }
  return count;
}

// Holds the archive job on its thread once it has done `at` pages, until released or until the
// job is asked to stop.
class JobGate {
 public:
  explicit JobGate(long long at) {
    _set_archive_step_hook([this, at](std::stop_token stop, long long done) {
      if (done != at) return;
      std::unique_lock lock(mutex_);
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, stop, [&] { return released_; });
    });
  }
  ~JobGate() {
    release();
    _wait_for_archive_jobs();
    _set_archive_step_hook(nullptr);
  }
  void wait_reached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool reached_ = false, released_ = false;
};

class ArchiveTest : public testing::HandlerTest {
 protected:
  static void page(const std::string& url, const std::string& title, const std::string& body,
                   const std::string& note, const std::string& tags, const std::string& saved,
                   const std::vector<std::pair<std::string, std::string>>& links = {}) {
    auto conn = store::get_db();
    // Saved pages hold their URL in its normal form.
    const std::string clean = url.starts_with("https://") ? fetch::clean_shown_url(url) : url;
    const auto id = store::upsert_page(conn.get(), {clean, title, body, note, saved, body.substr(0, 20), std::nullopt});
    for (const auto& [href, label] : links)
      conn->run("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", id, href, label);
    store::_set_page_tags(id, tags, &conn.get());
    conn->run("UPDATE pages SET last_modified = ? WHERE id = ?", saved, id);  // a change of tags stamps now
    conn->commit();
  }

  // A small collection with what search reads: titles, bodies, notes, link labels, tags,
  // equal-scoring pages (ties), and a subscription with synced pages.
  static void seed() {
    page("https://solar.example/panels", "Solar panels", "photovoltaic panels on a roof, solar power", "roof idea",
         "solarpunk, energy", "2026-01-02T10:00:00", {{"https://solar.example/inverter", "inverter guide"}});
    page("https://mesh.example", "Mesh networks", "community mesh network radios", "", "mesh",
         "2026-01-03T11:00:00");
    page("https://twin-a.example", "Garden", "garden beds", "", "", "2026-01-04T12:00:00");
    page("https://twin-b.example", "Garden", "garden beds", "", "", "2026-01-05T12:00:00");
    page("https://manual.example/x", "Hand made", "typed by hand about compost", "compost note", "private",
         "2026-01-06T08:30:00");
    auto conn = store::get_db();
    conn->run("INSERT INTO subscriptions (dest_hash, name, auto_sync, last_sync) VALUES (?, ?, 1, ?)",
              std::string(32, 'a'), "friend", "2026-01-07T09:00:00");
    conn->run("INSERT INTO remote_pages (subscription_id, url, title, note, tags) VALUES (1, ?, ?, ?, ?)",
              "https://friend.example/solar", "Friend solar", "their solar note", "energy");
    conn->commit();
    store::set_setting("site_name", "my <engine>");
    store::set_setting("sharing_mode", "require_public");
  }

  static std::vector<std::string> searches() {
    _set_csrf_token("fixed");  // the list of pages carries it in its bulk form
    std::vector<std::string> pages;
    for (const char* q : {"solar", "garden", "mesh network", "compost", "inverter", "roof idea", "friend",
                          "\"solar power\"", "nothing-here", "energy"})
      pages.push_back(handle_search({{"q", q}}).body);
    pages.push_back(handle_tags().body);
    pages.push_back(handle_pages({}).body);
    return pages;
  }

  // A job's first answer followed as the browser does once the job has ended: the redirect to
  // its page, then that page. Any other answer as it is.
  static Response settled(Response r) {
    if (r.status != 302) return r;
    _wait_for_archive_jobs();
    return dispatch_request(get(*r.headers.get("Location")));
  }

  // The download link of a finished export's page.
  static std::string download_link(const Response& page) {
    const auto start = page.body.find("/archive/download/");
    if (start == std::string::npos) return "";
    return page.body.substr(start, page.body.find('"', start) - start);
  }

  static std::string export_text() {
    const Response started = dispatch_request(get("/export/archive"));
    EXPECT_EQ(started.status, 302);
    const Response page = settled(started);
    EXPECT_THAT(message_of(page), HasSubstr("The archive is ready: "));
    const Response r = dispatch_request(get(download_link(page)));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.headers.get("Content-Disposition") &&
                contains(*r.headers.get("Content-Disposition"), "attachment; filename=bracken-archive-"));
    EXPECT_TRUE(r.content_type.starts_with("application/x-ndjson"));
    return r.body_file ? read_all(r.body_file.get()) : "";
  }

  static std::string restore(const std::string& archive) {
    return message_of(settled(handle_archive_restore(restore_request(archive))));
  }

  // Everything a restore may touch, as text.
  static std::string state() {
    store::Connection c(store::DATABASE());
    std::string s;
    for (const auto& row : c.query<std::string>(
             "SELECT url || '|' || title || '|' || body || '|' || note || '|' || last_modified FROM pages ORDER BY id"))
      s += row + "\n";
    for (const auto& row : c.query<std::string>("SELECT name FROM tags ORDER BY name")) s += "tag " + row + "\n";
    for (const auto& row : c.query<std::string>("SELECT key || '=' || value FROM settings WHERE key <> 'bookmark_token' ORDER BY key"))
      s += row + "\n";
    s += std::to_string(c.query_one<long long>("SELECT count(*) FROM links").value()) + " links\n";
    s += std::to_string(c.query_one<long long>("SELECT count(*) FROM subscriptions").value()) + " subs\n";
    return s;
  }
};

// Export, restore on a fresh instance under another HOME, and every search gives the same page.
TEST_F(ArchiveTest, RoundTripGivesTheSameSearchResults) {
  seed();
  const auto before = searches();
  // Not carried: the template (it would change every page's frame) and the bookmarklet token.
  store::set_setting("custom_template", "<html>{{content}}<script>x</script></html>");
  store::set_setting("bookmark_token", std::string(32, 'f'));
  const std::string archive = export_text();
  EXPECT_THAT(archive, Not(HasSubstr("<script>x")));
  EXPECT_THAT(archive, Not(HasSubstr(std::string(32, 'f'))));
  ASSERT_TRUE(archive.starts_with(R"({"format":"bracken-archive","version":1,)")) << archive.substr(0, 80);

  testing::ScopedHome other;
  store::init_db();
  EXPECT_EQ(restore(archive),
            "Restored 5 page(s) (5 new, 0 merged with pages saved here), 1 subscription(s), 1 remote page(s) and "
            "2 setting(s).");
  const auto after = searches();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << "query " << i;
  EXPECT_THAT(before[0], HasSubstr("Friend solar"));  // the queries do reach remote pages

  EXPECT_EQ(store::get_setting("custom_template", "none"), "none");
  EXPECT_NE(store::get_setting("bookmark_token", ""), std::string(32, 'f'));
  EXPECT_EQ(store::get_setting("site_name"), "my <engine>");

  // Lossless: the restored instance exports the same records, and restoring again over it
  // merges everything and changes nothing.
  const auto body = [](const std::string& a) { return a.substr(a.find('\n')); };
  EXPECT_EQ(body(export_text()), body(archive));
  EXPECT_THAT(restore(archive), HasSubstr("(0 new, 5 merged with pages saved here)"));
  EXPECT_EQ(searches(), before);
}

// What the link checker learned goes with the pages, and an archive from before it (or with a
// malformed record of it) restores its pages without touching what this instance knows.
TEST_F(ArchiveTest, LinkHealthSurvivesTheRoundTrip) {
  seed();
  const auto rows = [] {
    store::Connection c(store::DATABASE());
    return c.query<std::string>(
        "SELECT p.url || '|' || h.state || '|' || h.checked_at || '|' || h.moved_to || '|' || h.failures || '|' || "
        "h.last_failure_at || '|' || h.detail FROM link_health h JOIN pages p ON p.id = h.page_id ORDER BY p.url");
  };
  {
    auto conn = store::get_db();
    const auto set = [&](const char* url, const char* state, const char* moved, int failures, const char* last,
                         const char* detail) {
      conn->run("INSERT INTO link_health (page_id, state, checked_at, moved_to, failures, last_failure_at, detail) "
                "SELECT id, ?, '2026-02-01T10:00:00', ?, ?, ?, ? FROM pages WHERE url = ?",
                state, moved, failures, last, detail, url);
    };
    set("https://solar.example/panels", "moved", "https://sun.example/panels", 0, "", "");
    set("https://mesh.example/", "unreachable", "", 3, "2026-02-01T10:00:00", "timed out <again>");
    set("https://twin-a.example/", "", "", 1, "2026-02-01T10:00:00", "reset");  // one failure, no verdict yet
    conn->commit();
  }
  const auto before = rows();
  ASSERT_EQ(before.size(), 3u);
  const std::string dead = handle_search({{"q", "is:dead"}}).body;
  const std::string archive = export_text();
  // Old readers read page records member by member: the new one comes last, after the links.
  EXPECT_THAT(archive, HasSubstr(R"("links":[],"health":{"state":"unreachable","checked_at":"2026-02-01T10:00:00",)"));

  testing::ScopedHome other;
  store::init_db();
  EXPECT_THAT(restore(archive), HasSubstr("Restored 5 page(s)"));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(handle_search({{"q", "is:dead"}}).body, dead);
  {
    // Due again a check period after the last check, not at once.
    store::Connection c(store::DATABASE());
    EXPECT_EQ(c.query_one<std::string>("SELECT min(due_at) FROM link_health"), "2026-03-03T10:00:00");
  }

  // Without the member (an older archive) the pages merge and keep what was learned here; a
  // malformed member is dropped and its page restored all the same.
  std::string older, hostile;
  for (std::size_t at = 0; at < archive.size();) {
    const std::size_t end = std::min(archive.find('\n', at), archive.size());
    std::string line = archive.substr(at, end - at);
    at = end + 1;
    if (line.starts_with(R"({"type":"page")")) {
      auto record = json::parse(line);
      record.erase("health");
      older += record.dump() + "\n";
      record["health"] = json{{"state", "dead<script>"}, {"failures", 2}};
      hostile += record.dump() + "\n";
    } else {
      older += line + "\n";
      hostile += line + "\n";
    }
  }
  EXPECT_THAT(older, Not(HasSubstr("\"health\"")));
  EXPECT_THAT(restore(older), HasSubstr("(0 new, 5 merged with pages saved here)"));
  EXPECT_EQ(rows(), before);
  testing::ScopedHome third;
  store::init_db();
  EXPECT_THAT(restore(hostile), HasSubstr("Restored 5 page(s) (5 new, 0 merged"));
  EXPECT_TRUE(rows().empty());
}

// The add page's import takes the archive too, and restores it rather than fetching its pages.
TEST_F(ArchiveTest, ImportOfAnArchiveRestoresIt) {
  seed();
  const auto before = searches();
  const std::string archive = export_text();
  testing::ScopedHome other;
  store::init_db();
  Request r = restore_request(archive);
  r.path = "/import/upload";
  r.files.front().field = "file";
  const Response page = settled(handle_import_upload(r));
  EXPECT_THAT(page.body, HasSubstr("Restored 5 page(s) (5 new, 0 merged with pages saved here)")) << page.body;
  EXPECT_EQ(searches(), before);
}

// On an instance with its own pages: pages only here stay, the archive wins where both have one.
TEST_F(ArchiveTest, RestoreMergesByNormalUrlArchiveWinning) {
  page("https://solar.example/panels", "Old title", "old body", "old note", "oldtag", "2025-01-01T00:00:00");
  page("https://only-here.example", "Mine", "kept", "", "mine", "2025-01-01T00:00:00");
  const std::string archive =
      R"({"format":"bracken-archive","version":1})" "\n"
      R"({"type":"page","url":"HTTP://Solar.Example/panels/#frag","title":"New","body":"new body","tags":["fresh"]})" "\n"
      R"({"type":"end","records":1})" "\n";
  EXPECT_THAT(restore(archive), HasSubstr("Restored 1 page(s) (0 new, 1 merged"));
  store::Connection c(store::DATABASE());
  EXPECT_EQ(c.query<std::string>("SELECT url || ' ' || title || ' ' || note FROM pages ORDER BY id"),
            (std::vector<std::string>{"https://solar.example/panels New ", "https://only-here.example/ Mine "}));
  EXPECT_EQ(c.query<std::string>("SELECT name FROM tags ORDER BY name"), (std::vector<std::string>{"fresh", "mine"}));
}

// A file that is not whole, or not ours, changes nothing at all.
TEST_F(ArchiveTest, BrokenArchivesChangeNothing) {
  page("https://keep.example", "Keep", "kept body", "n", "t", "2025-01-01T00:00:00");
  const std::string head = R"({"format":"bracken-archive","version":1})" "\n";
  const std::string good = R"({"type":"page","url":"https://keep.example","title":"Changed"})" "\n"
                           R"({"type":"setting","key":"site_name","value":"changed"})" "\n";
  struct Case {
    std::string file, message;
  };
  const Case cases[] = {
      {head + good, "The archive is damaged at line 3 (the file ends before its end record: it was cut short)."},
      {head + good.substr(0, good.size() - 20), "The archive is damaged at line 3 (not JSON)."},
      {head + good + "{\"type\":\"end\",\"records\":3}\n", "the end record does not count the 2 records before it"},
      {head + "{\"type\":\"page\",\n" + good + "{\"type\":\"end\",\"records\":3}\n", "damaged at line 2 (not JSON)"},
      {head + good + "{\"type\":\"end\",\"records\":2}\n{}\n", "damaged at line 5 (text after the end record)"},
      {head + std::string(MAX_ARCHIVE_LINE_BYTES + 1, ' ') + "\n", "damaged at line 2 (a line longer than any record)"},
      {R"([{"url": "https://keep.example", "title": "x", "note": ""}])", "This file is not a Bracken archive."},
      {"https://keep.example\n", "This file is not a Bracken archive."},
      {R"({"format":"bracken-archive","version":"1"})" "\n", "This file is not a Bracken archive."},
      {R"({"format":"bracken-archive","version":2})" "\n" + good,
       "This archive has format version 2, newer than this Bracken reads (version 1). Nothing was restored."},
  };
  const std::string before = state();
  for (const auto& c : cases) {
    const std::string message = restore(c.file);
    EXPECT_THAT(message, HasSubstr(c.message)) << message;
    EXPECT_THAT(message, HasSubstr("Nothing was restored.")) << message;
    EXPECT_EQ(state(), before) << c.message;
  }
  // The same records, whole, do go in.
  EXPECT_THAT(restore(head + good + "{\"type\":\"end\",\"records\":2}\r\n\r\n"), HasSubstr("1 merged"));
  EXPECT_EQ(store::get_setting("site_name"), "changed");
}

// Records a file from elsewhere may hold: each is left out for its reason, the good one goes in,
// and nothing with a script address reaches the store.
TEST_F(ArchiveTest, HostileRecordsAreSkipped) {
  const std::string huge(MAX_ARCHIVE_FIELD_BYTES + 1, 'x');
  struct Case {
    json record;
    std::optional<SkipReason> reason;  // none: restored
  };
  const std::vector<Case> cases = {
      {{{"type", "page"}, {"url", "javascript:alert(1)"}, {"title", "x"}}, SkipReason::not_http_url},
      {{{"type", "page"}, {"url", "data:text/html,<script>x</script>"}}, SkipReason::not_http_url},
      {{{"type", "page"}, {"url", "https://"}}, SkipReason::not_http_url},
      {{{"type", "page"}, {"url", "https://a.example:99999/"}}, SkipReason::not_http_url},
      {{{"type", "page"}, {"url", 7}}, SkipReason::wrong_type},
      {{{"type", "page"}}, SkipReason::wrong_type},
      {{{"type", "page"}, {"url", "https://a.example"}, {"title", {"x"}}}, SkipReason::wrong_type},
      {{{"type", "page"}, {"url", "https://a.example"}, {"tags", "a,b"}}, SkipReason::wrong_type},
      {{{"type", "page"}, {"url", "https://a.example"}, {"links", {{{"url", 1}}}}}, SkipReason::wrong_type},
      {{{"type", "page"}, {"url", "https://a.example"}, {"title", huge}}, SkipReason::too_large},
      {{{"type", "page"}, {"url", "https://a.example"}, {"note", std::string("a\0b", 3)}}, SkipReason::bad_value},
      {{{"type", "page"}, {"url", "https://a.example"}, {"tags", {"a,b"}}}, SkipReason::bad_value},
      {{{"type", "page"}, {"url", "https://a.example"}, {"last_modified", "yesterday"}}, SkipReason::bad_value},
      {{{"type", "page"}, {"url", "https://a.example"}, {"reticulum_dest", "zz"}}, SkipReason::bad_value},
      {{{"type", "subscription"}, {"dest_hash", "not-a-hash"}}, SkipReason::bad_value},
      {{{"type", "subscription"}, {"dest_hash", std::string(32, 'b')}, {"auto_sync", 5}}, SkipReason::wrong_type},
      {{{"type", "remote_page"}, {"subscription", std::string(32, 'c')}, {"url", "https://r.example"}},
       SkipReason::unknown_subscription},
      {{{"type", "remote_page"}, {"subscription", std::string(32, 'b')}, {"url", "javascript:x"}},
       SkipReason::not_http_url},
      {{{"type", "setting"}, {"key", "custom_template"}, {"value", "<script>x</script>"}}, SkipReason::unknown_record},
      {{{"type", "setting"}, {"key", "bookmark_token"}, {"value", std::string(32, '0')}}, SkipReason::unknown_record},
      {{{"type", "setting"}, {"key", "sharing_enabled"}, {"value", "yes"}}, SkipReason::bad_value},
      {{{"type", "setting"}, {"key", "transport_host"}, {"value", "h\n[[evil]]"}}, SkipReason::bad_value},
      {{{"type", "setting"}, {"key", "site_name"}, {"value", 3}}, SkipReason::wrong_type},
      {{{"type", "chunk"}}, SkipReason::unknown_record},
      {json::array({1, 2}), SkipReason::wrong_type},
      // The good ones: a page whose script link is left out, and a subscription.
      {{{"type", "page"},
        {"url", "https://good.example"},
        {"title", "<b>ok</b>"},
        {"links", {{{"url", "javascript:alert(1)"}, {"label", "bad"}}, {{"url", "https://good.example/2"}, {"label", "two"}}}}},
       std::nullopt},
      {{{"type", "subscription"}, {"dest_hash", std::string(32, 'b')}, {"auto_sync", true}}, std::nullopt},
  };
  std::string file = R"({"format":"bracken-archive","version":1})" "\n";
  std::map<SkipReason, long long> expected;
  for (const auto& c : cases) {
    file += c.record.dump() + "\n";
    if (c.reason) ++expected[*c.reason];
  }
  file += R"({"type":"end","records":)" + std::to_string(cases.size()) + "}\n";

  auto conn = store::get_db();
  const RestoreCounts counts = restore_archive(conn.get(), file);
  EXPECT_EQ(counts.skipped, expected);
  EXPECT_EQ(counts.pages_new, 1);
  EXPECT_EQ(counts.subscriptions, 1);
  EXPECT_EQ(counts.links_dropped, 1);
  EXPECT_EQ(conn->query<std::string>("SELECT url FROM pages UNION ALL SELECT url FROM links UNION ALL "
                                     "SELECT url FROM remote_pages"),
            (std::vector<std::string>{"https://good.example/", "https://good.example/2"}));
  EXPECT_EQ(store::get_setting("custom_template", "none"), "none");
  EXPECT_THAT(restore_message(counts), HasSubstr("Skipped 25 record(s): "));
  EXPECT_THAT(restore_message(counts), HasSubstr("Left out 1 link(s)"));
}

TEST_F(ArchiveTest, BookmarkFileEscapesMarkupAndLeavesOutScriptAddresses) {
  page("https://a.example/?q=1&r=\"2\"", "<script>alert(1)</script>", "", "note <b>bold</b>\nsecond line",
       "x\"y, <t>", "2026-03-04T05:06:07");
  page("javascript:alert(1)", "evil", "", "", "", "2026-03-04T05:06:07");
  page("https://b.example", "", "", "", "", "not a time");
  store::set_setting("site_name", "<i>me</i>");

  const Response r = dispatch_request(get("/export/bookmarks"));
  ASSERT_TRUE(r.body_file);
  EXPECT_TRUE(r.content_type.starts_with("text/html"));
  const std::string file = read_all(r.body_file.get());
  std::tm tm{};
  tm.tm_sec = 7, tm.tm_min = 6, tm.tm_hour = 5, tm.tm_mday = 4, tm.tm_mon = 2, tm.tm_year = 126, tm.tm_isdst = -1;
  const long long added = std::mktime(&tm);
  const std::string expected =
      "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
      "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
      "<TITLE>Bookmarks</TITLE>\n"
      "<H1>&lt;i&gt;me&lt;/i&gt;</H1>\n<DL><p>\n"
      "    <DT><A HREF=\"" + web::esc(fetch::clean_shown_url("https://a.example/?q=1&r=\"2\"")) + "\" ADD_DATE=\"" + std::to_string(added) +
      "\" TAGS=\"&lt;t&gt;,x&quot;y\">&lt;script&gt;alert(1)&lt;/script&gt;</A>\n"
      "    <DD>note &lt;b&gt;bold&lt;/b&gt; second line\n"
      "    <DT><A HREF=\"https://b.example/\">https://b.example/</A>\n"
      "</DL><p>\n";
  EXPECT_EQ(file, expected);
}

TEST_F(ArchiveTest, SettingsPageOffersTheDataBlockAndRestoreNeedsAFile) {
  const std::string page = dispatch_request(get("/style")).body;
  EXPECT_THAT(page, HasSubstr(R"(<a href="/export/archive">export archive</a>)"));
  EXPECT_THAT(page, HasSubstr(R"(<form method="post" action="/restore" enctype="multipart/form-data">)"));
  EXPECT_TRUE(export_text().ends_with("{\"type\":\"end\",\"records\":0}\n"));
  Request r = restore_request("");
  EXPECT_EQ(message_of(handle_archive_restore(r)), "Choose an archive file to restore.");
  r.body = {};
  EXPECT_EQ(dispatch_request(r).status, 403);  // no CSRF token: refused before reading the file
}


// The upload is answered at once with the job's page, which shows how far the restore got on
// every reload, and its summary once it has ended; nothing is seen before the whole commits.
TEST_F(ArchiveTest, RestoreAnswersAtOnceAndItsPageFollowsIt) {
  seed();
  const std::string archive = export_text();
  testing::ScopedHome other;
  store::init_db();
  const std::string before = state();
  std::string location;
  {
    JobGate gate(1);
    const Response started = handle_archive_restore(restore_request(archive));
    ASSERT_EQ(started.status, 302);
    location = *started.headers.get("Location");
    EXPECT_TRUE(location.starts_with("/archive/restoring/")) << location;
    gate.wait_reached();
    for (int reload = 0; reload < 2; ++reload) {
      const Response page = dispatch_request(get(location));
      ASSERT_TRUE(page.headers.get("Refresh"));
      EXPECT_EQ(*page.headers.get("Refresh"), "2");
      EXPECT_EQ(message_of(page), "Restoring the archive: 0 of 5 pages...");
    }
    EXPECT_EQ(state(), before);
    EXPECT_EQ(open_spool_files(), 1);
  }
  for (int reload = 0; reload < 2; ++reload) {
    const Response page = dispatch_request(get(location));
    EXPECT_FALSE(page.headers.get("Refresh"));
    EXPECT_EQ(message_of(page),
              "Restored 5 page(s) (5 new, 0 merged with pages saved here), 1 subscription(s), 1 remote page(s) and "
              "2 setting(s).");
  }
  EXPECT_NE(state(), before);
  EXPECT_EQ(open_spool_files(), 0);
  // Each job page shows only its own kind of job.
  const std::string id = location.substr(location.rfind('/') + 1);
  EXPECT_EQ(dispatch_request(get("/archive/exporting/" + id)).status, 404);
  EXPECT_EQ(dispatch_request(get("/archive/restoring/99999")).status, 404);
}

// A stop in the middle of a restore rolls it back whole and closes its spooled copy; an export
// queued behind it is dropped; the next restore runs.
TEST_F(ArchiveTest, AStopMidRestoreChangesNothing) {
  seed();
  const std::string archive = export_text();
  testing::ScopedHome other;
  store::init_db();
  page("https://mine.example", "Mine", "kept", "", "mine", "2025-01-01T00:00:00");
  const std::string before = state();
  std::string restoring, exporting;
  {
    JobGate gate(3);
    restoring = *handle_archive_restore(restore_request(archive)).headers.get("Location");
    gate.wait_reached();
    exporting = *dispatch_request(get("/export/archive")).headers.get("Location");
    stop_archive_jobs();
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(open_spool_files(), 0);
  EXPECT_EQ(message_of(dispatch_request(get(restoring))),
            "The restore was stopped before it ended. Nothing was restored.");
  EXPECT_EQ(message_of(dispatch_request(get(exporting))), "The export was stopped before it ended.");
  EXPECT_THAT(restore(archive), HasSubstr("Restored 5 page(s) (5 new, 0 merged"));
}

// The download is the pure writer's archive of the same collection; asking again while it runs
// finds the same job; the spooled file is gone once it has been sent.
TEST_F(ArchiveTest, ExportDownloadsThePureWritersBytesOnce) {
  seed();
  std::string pure;
  {
    auto conn = store::get_db();
    const auto file = spool_file(store::DATA_DIR());
    write_archive(conn.get(), file.get());
    pure = read_all(file.get());
  }
  std::string location;
  {
    JobGate gate(2);
    const Response first = dispatch_request(get("/export/archive"));
    ASSERT_EQ(first.status, 302);
    location = *first.headers.get("Location");
    gate.wait_reached();
    EXPECT_EQ(*dispatch_request(get("/export/archive")).headers.get("Location"), location);
    const Response page = dispatch_request(get(location));
    EXPECT_TRUE(page.headers.get("Refresh"));
    EXPECT_EQ(message_of(page), "Exporting the archive: 0 of 5 pages...");
  }
  const Response page = dispatch_request(get(location));
  EXPECT_FALSE(page.headers.get("Refresh"));
  const std::string link = download_link(page);
  EXPECT_EQ(message_of(page), "The archive is ready: 5 page(s), 1 subscription(s), 1 remote page(s) and 2 setting(s). "
                              "<a href=\"" + link + "\">download the archive</a>");
  {
    const Response download = dispatch_request(get(link));
    ASSERT_TRUE(download.body_file);
    const std::string bytes = read_all(download.body_file.get());
    // Equal but for the time of writing in the header line.
    const auto stamp = [](const std::string& a) { return a.find(R"("exported":")"); };
    ASSERT_NE(stamp(pure), std::string::npos);
    EXPECT_EQ(bytes.substr(0, stamp(bytes)), pure.substr(0, stamp(pure)));
    EXPECT_EQ(bytes.substr(bytes.find('\n')), pure.substr(pure.find('\n')));
    EXPECT_EQ(bytes.find('\n'), pure.find('\n'));
  }
  EXPECT_EQ(open_spool_files(), 0);
  EXPECT_THAT(message_of(dispatch_request(get(link))), HasSubstr("This archive was downloaded already"));
}

}  // namespace
}  // namespace bracken::web
