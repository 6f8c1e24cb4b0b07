// The archive through two real programs: downloaded from one over HTTP, uploaded to a fresh
// one as a multipart form with its CSRF token, and the same searches give the same pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "store/sqlite.hpp"
#include "support/matchers.hpp"
#include "support/browser.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;


// Posts an archive to /restore as a hand-built multipart form and hands back the reply with its
// redirect not followed. The token from browser.token() goes in twice, as the _csrf cookie and as
// the _csrf field. Both tests below start their restore here: the first follows the 302 to the
// summary page, the second polls its Location and stops the program part way.
HttpReply upload(Browser& browser, const std::string& archive) {
  const std::string token = browser.token();
  const std::string boundary = "----archive-boundary-7d1";
  // Each delimiter is "--" plus the boundary, and the last has a further "--" that closes the
  // form. The empty line after a part's headers is required, since it marks where the content
  // starts.
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"_csrf\"\r\n\r\n" + token +
                           "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"a.jsonl\"\r\n"
                           "Content-Type: application/x-ndjson\r\n\r\n" +
                           archive + "\r\n--" + boundary + "--\r\n";
  // Content-Length counts the bytes of the whole form, delimiters included, so the body has to be
  // complete before the headers are put together.
  return send_raw(browser.port(), "POST /restore HTTP/1.0\r\nHost: 127.0.0.1\r\nCookie: _csrf=" + token +
                                      "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(ArchiveE2E, DownloadThenRestoreOnAFreshInstanceGivesTheSameSearches) {
  auto source = Program::start_server();
  ASSERT_TRUE(source);
  {
    store::Connection c(source->home() / ".bracken" / "index.db");
    // The remainders give each query its own subset: a note of "five" on every fifth page (60 of
    // 300), and one to seven x's in the body. Page 13 has 13 % 7 + 1 = 7 of them, so "xxxxxxx"
    // finds it, while page 12 has six.
    for (int i = 0; i < 300; ++i)
      c.run("INSERT INTO pages (url, title, body, note, last_modified, summary) VALUES (?, ?, ?, ?, ?, ?)",
            "https://p" + std::to_string(i) + ".example/", "Page " + std::to_string(i),
            "fern moss lichen " + std::string(i % 7 + 1, 'x') + " " + std::to_string(i % 13), i % 5 ? "" : "five",
            "2026-02-01T10:00:00", "summary " + std::to_string(i));
    c.run("INSERT INTO settings (key, value) VALUES ('site_name', 'source')");
    // The server is another process and sees these rows only once they are committed.
    c.commit();
  }
  Browser from(source->port());
  const HttpReply download = from.download_archive();
  ASSERT_EQ(download.status, 200);
  EXPECT_THAT(download.header("Content-Disposition"), HasSubstr("attachment; filename=bracken-archive-"));
  // The end record counts more than pages: 301 is the 300 pages and one record more.
  ASSERT_TRUE(download.body.ends_with("{\"type\":\"end\",\"records\":301}\n")) << download.body.size();

  auto target = Program::start_server();
  ASSERT_TRUE(target);
  Browser to(target->port());
  // Answered at once with the restore's page, which ends with its summary.
  const HttpReply started = upload(to, download.body);
  ASSERT_EQ(started.status, 302) << started.raw.substr(0, 300);
  EXPECT_THAT(started.header("Location"), ::testing::StartsWith("/archive/restoring/"));
  const HttpReply restored = to.follow(started);
  ASSERT_EQ(restored.status, 200) << restored.raw.substr(0, 300);
  EXPECT_EQ(restored.header("Refresh"), "");
  // "0 merged" also shows that the target held none of these pages beforehand.
  EXPECT_THAT(restored.body, HasSubstr("Restored 300 page(s) (300 new, 0 merged with pages saved here)"));

  for (const std::string q : {"fern", "five", "lichen+3", "page", "xxxxxxx", "nothing"}) {
    const HttpReply a = from.get("/?q=" + q), b = to.get("/?q=" + q);
    EXPECT_EQ(a.status, 200);
    // Two empty result pages would be equal too, so the comparison below means something only if
    // results are present.
    EXPECT_THAT(a.body, testing::HasSubstrIf(q != "nothing", "class=\"result\"")) << q;
    // Whole pages are compared, so a different order of results fails as well.
    EXPECT_EQ(b.body, a.body) << q;
  }
}


// SIGTERM in the middle of a restore: the program stops without waiting for the rest, nothing of
// the archive is in the store, and the spooled copy of the upload is gone with the process.
TEST(ArchiveE2E, SigtermMidRestoreRollsItBackWhole) {
  constexpr int PAGES = 20000;
  std::string archive = R"({"format":"bracken-archive","version":1,"exported":"2026-12-15T12:00:00"})" "\n";
  for (int i = 0; i < PAGES; ++i)
    archive += R"({"type":"page","url":"https://big.example/)" + std::to_string(i) +
               R"(","title":"Big page","body":"moss and lichen on the north side of the stones","tags":["big"]})" "\n";
  // The count must match the page lines above, 20000 here, without the header line.
  archive += R"({"type":"end","records":)" + std::to_string(PAGES) + "}\n";

  auto program = Program::start_server();
  ASSERT_TRUE(program);
  Browser browser(program->port());
  const HttpReply started = upload(browser, archive);
  ASSERT_EQ(started.status, 302) << started.raw.substr(0, 300);
  // Under way: some pages are in the transaction, and many are still to come.
  HttpReply page;
  for (int i = 0; i < 600; ++i) {
    page = browser.get(started.header("Location"));
    // The colon and space before the 0 matter: "0 of" alone would also match "10 of". A page with
    // no progress text ends the loop too, which the first check below catches; the second catches
    // a loop that ran out, after at least 30 s of sleeps.
    if (page.body.find("Restoring the archive: 0 of") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_THAT(page.body, HasSubstr("Restoring the archive: ")) << page.body.substr(0, 2000);
  ASSERT_THAT(page.body, ::testing::Not(HasSubstr("Restoring the archive: 0 of")));

  ::kill(program->pid(), SIGTERM);
  const auto status = program->wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  store::Connection c(program->home() / ".bracken" / "index.db");
  EXPECT_EQ(c.query_one<long long>("SELECT count(*) FROM pages"), 0);
  // Every record carries the tag "big", so a rollback that covered only the pages would show here.
  EXPECT_EQ(c.query_one<long long>("SELECT count(*) FROM tags"), 0);
  // The -wal and -shm files may be there because connection c is still open.
  const std::set<std::string> kept = {"index.db", "index.db-wal", "index.db-shm", "bracken_identity"};
  // Only the top level is listed: a subdirectory passes without a look inside, any other file name
  // fails.
  for (const auto& entry : std::filesystem::directory_iterator(program->home() / ".bracken"))
    EXPECT_TRUE(entry.is_directory() || kept.contains(entry.path().filename().string())) << entry.path();
}

}  // namespace
}  // namespace bracken::testing
