// The real program on a disk that fills up: its HOME is a small tmpfs mounted inside a mount
// namespace of this test process (so nothing outside it sees the mount), and a filler file takes
// whatever room is left. Saving must then fail with a page that says the disk is full, never with
// a bare gateway error or a success for a save that did not happen; what was saved stays
// searchable and intact; and once the filler is gone, saving works again without a restart.
// Pages to fetch come from a fixture site in the test's own network namespace, as in e2e/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "store/sqlite.hpp"
#include "support/browser.hpp"
#include "support/fixture_site.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;

std::string& mount_error() {
  static std::string error = "the mount namespace was not entered";
  return error;
}

// Like enter_test_network: first thing in main, while this is the only thread (a mount
// namespace cannot be entered by one thread of many). Mounts made afterwards stay private.
void enter_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    mount_error() = std::string("cannot create a mount namespace (needs root): ") + std::strerror(errno);
    return;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    mount_error() = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return;
  }
  mount_error().clear();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string SITE = std::string("https://") + FIXTURE_IPV4;
constexpr const char* DISK_FULL_PAGE = "Not saved: there is no space left on the disk that holds Bracken's data.";

// About `bytes` of text made of distinct words that start with `stem`, so that the full-text
// index grows with it as much as the row does.
std::string words(const std::string& stem, std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += stem + std::to_string(i) + " ";
  return text;
}

// A small filesystem as a program's HOME, with the Reticulum configuration an isolated program
// gets, written while there is room for it.
class SmallDisk {
 public:
  SmallDisk() {
    std::filesystem::create_directories(home());
    if (::mount("tmpfs", home().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,mode=0700") != 0)
      throw std::runtime_error(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
    std::filesystem::create_directories(home() / "rns");
    std::ofstream(home() / "rns" / "config", std::ios::binary) << ISOLATED_RNS_CONFIG;
  }
  ~SmallDisk() { ::umount2(home().c_str(), MNT_DETACH); }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path database() const { return home() / ".bracken" / "index.db"; }

  // Writes the filler file until the disk has no byte left.
  void fill() {
    const int fd = ::open((home() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(1 << 20, 'f');
    for (std::size_t size = chunk.size(); size > 0;) {
      const ssize_t n = ::write(fd, chunk.data(), size);
      if (n < 0 && errno == ENOSPC) size /= 2;
      else ASSERT_GE(n, 0) << std::strerror(errno);
    }
    ::close(fd);
  }
  void free_filler() { std::filesystem::remove(home() / "filler"); }

 private:
  TempDir dir_;
};

class FullDiskE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_network_error().empty() || !mount_error().empty()) return;
    ca_ = new TestCa;
    ::setenv("CURL_CA_BUNDLE", ca_->ca_file().c_str(), 1);  // inherited by the program
    site_ = new FixtureSite(*ca_, FIXTURE_IPV4, 443, {});
    for (int i = 0; i < 16; ++i)
      site_->route("/big/" + std::to_string(i),
                   {200, {{"Content-Type", "text/html"}}, "<title>Big page</title><p>" + words("fetched", 1 << 20) + "</p>"});
  }
  static void TearDownTestSuite() {
    delete site_;
    delete ca_;
    site_ = nullptr;
    ca_ = nullptr;
  }
  void SetUp() override {
    if (!test_network_error().empty()) GTEST_SKIP() << test_network_error();
    if (!mount_error().empty()) GTEST_SKIP() << mount_error();
    disk_ = std::make_unique<SmallDisk>();
  }
  void TearDown() override {
    program_.reset();  // killed before its disk goes
    disk_.reset();
  }

  void start() {
    program_ = Program::start_server({}, disk_->home());
    browser_ = std::make_unique<Browser>(program_->port());
  }

  // Reads the program's database beside it, as it stands (committed data).
  std::vector<std::string> rows(const std::string& sql, const std::string& arg = "") {
    store::Connection c(disk_->database());
    return arg.empty() ? c.query<std::string>(sql) : c.query<std::string>(sql, arg);
  }
  bool saved(const std::string& url) { return !rows("SELECT id FROM pages WHERE url = ?", url).empty(); }

  // Both checks of a store that must still be whole.
  void expect_intact() {
    store::Connection c(disk_->database());
    EXPECT_EQ(c.query<std::string>("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    for (const char* table : {"pages_fts", "remote_pages_fts", "links_fts"})
      EXPECT_NO_THROW(c.exec(std::string("INSERT INTO ") + table + "(" + table + ") VALUES ('integrity-check')"))
          << table;
    c.rollback();
  }

  HttpReply save_by_hand(const std::string& url, const std::string& title, const std::string& text) {
    return browser_->post("/add/manual", {{"url", url}, {"manual_title", title}, {"manual_description", text}});
  }

  // Makes the save given by `attempt` (its argument counts the tries) until one fails, at most
  // six times: on a full disk a save still succeeds while the database's write-ahead log has
  // room left from earlier writes, and such a save must really be stored. The failure must be
  // the disk-full answer, with nothing stored. Returns the failing reply.
  HttpReply until_disk_full(const std::function<HttpReply(int)>& attempt, const std::function<bool(int)>& stored,
                            const std::function<bool(const HttpReply&)>& is_failure,
                            const std::function<bool(const HttpReply&)>& is_success) {
    for (int i = 0; i < 6; ++i) {
      HttpReply r = attempt(i);
      if (is_failure(r)) {
        EXPECT_FALSE(stored(i)) << "reported as not saved, but stored";
        EXPECT_FALSE(is_success(r)) << r.raw.substr(0, 3000);
        return r;
      }
      EXPECT_TRUE(is_success(r)) << "neither saved nor a disk-full answer:\n" << r.raw.substr(0, 3000);
      EXPECT_TRUE(stored(i)) << "reported as saved, but not stored";
    }
    ADD_FAILURE() << "saving never failed on a full disk";
    return {};
  }

  // A page of the web interface that reports the full disk.
  static bool disk_full_page(const HttpReply& r) {
    if (r.status != 507) return false;
    EXPECT_THAT(r.body, HasSubstr("<h1>disk full</h1>")) << r.body;
    EXPECT_THAT(r.body, HasSubstr(DISK_FULL_PAGE)) << r.body;
    EXPECT_THAT(r.body, Not(HasSubstr("database or disk is full"))) << r.body;
    return true;
  }

  static TestCa* ca_;
  static FixtureSite* site_;
  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<Browser> browser_;
};

TestCa* FullDiskE2E::ca_ = nullptr;
FixtureSite* FullDiskE2E::site_ = nullptr;

TEST_F(FullDiskE2E, SavingFailsClearlyKeepsWhatWasSavedAndWorksAgainOnceSpaceIsFreed) {
  start();
  ASSERT_THAT(save_by_hand("https://kept.example/", "Kept page", "keptword and more").body, HasSubstr("Added manually"));
  browser_->get("/style");  // the settings page makes the bookmarklet's token while there is room for it
  const std::string token = rows("SELECT value FROM settings WHERE key = 'bookmark_token'").at(0);
  disk_->fill();

  // Every way of saving a page, by hand and fetched.
  const auto manual_url = [](int i) { return "https://manual.example/" + std::to_string(i); };
  until_disk_full([&](int i) { return save_by_hand(manual_url(i), "Manual", words("typed", 1 << 20)); },
                  [&](int i) { return saved(manual_url(i)); }, disk_full_page,
                  [](const HttpReply& r) { return r.status == 200 && contains(r.body, "Added manually"); });
  const auto fetched_url = [](int i) { return SITE + "/big/" + std::to_string(i); };
  until_disk_full([&](int i) { return browser_->post("/add", {{"url", fetched_url(i)}}); },
                  [&](int i) { return saved(fetched_url(i)); }, disk_full_page,
                  [](const HttpReply& r) { return r.status == 200 && contains(r.body, "Indexed: "); });
  until_disk_full(
      [&](int i) { return browser_->get("/bookmark?token=" + token + "&url=" + url_encode(fetched_url(8 + i))); },
      [&](int i) { return saved(fetched_url(8 + i)); },
      [](const HttpReply& r) { return r.body == "error: no space left on the disk that holds the database"; },
      [](const HttpReply& r) { return r.body.starts_with("ok: "); });

  // A settings save is all or nothing: the new name is not kept when the template cannot be.
  until_disk_full(
      [&](int i) {
        return browser_->post("/style", {{"site_name", "renamed" + std::to_string(i)},
                                         {"template", "<main>{{content}}</main>" + words("template", 1 << 20)}});
      },
      [&](int i) {
        return rows("SELECT count(*) FROM settings WHERE key = 'site_name' AND value = ?", "renamed" + std::to_string(i))
                   .at(0) != "0";
      },
      disk_full_page, [](const HttpReply& r) { return r.status == 200 && contains(r.body, "Saved."); });

  // The console says what happened, and the access log has the status.
  EXPECT_TRUE(program_->wait_for_line_starting("Disk full: POST /add/manual was not saved (database or disk is full)"));
  EXPECT_TRUE(program_->wait_for_line([](const std::string& l) {
    return l.starts_with("[Gateway] \"POST /add/manual ") && l.ends_with("\" 507 -");
  }));

  // Still running, and what was saved is still found, listed and whole.
  HttpReply r = browser_->get("/?q=keptword");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Kept page")) << r.body.substr(0, 3000);
  r = browser_->get("/pages");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Kept page"));
  expect_intact();
  // The collection can still be taken out, though its usual spool beside the database has no room.
  for (const std::string target : {"/export/archive", "/export/bookmarks"}) {
    r = target == "/export/archive" ? browser_->download_archive() : browser_->get(target);
    EXPECT_EQ(r.status, 200) << target << "\n" << r.raw.substr(0, 2000);
    EXPECT_THAT(r.body, HasSubstr("https://kept.example/")) << target;
  }

  // Room again: the same save goes through, without a restart.
  disk_->free_filler();
  r = save_by_hand("https://after.example/", "After page", words("afterword", 1 << 20));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Added manually")) << r.body.substr(0, 3000);
  EXPECT_THAT(browser_->get("/?q=afterword7").body, HasSubstr("After page"));
  EXPECT_THAT(browser_->post("/add", {{"url", fetched_url(15)}}).body, HasSubstr("Indexed: "));
  expect_intact();
}

TEST_F(FullDiskE2E, StartsOnAFullDiskAndSaysWhyWhenItCannotStart) {
  // A second HOME on the same disk, with nothing in it yet but its Reticulum configuration.
  const std::filesystem::path fresh = disk_->home() / "fresh";
  std::filesystem::create_directories(fresh / "rns");
  std::ofstream(fresh / "rns" / "config", std::ios::binary) << ISOLATED_RNS_CONFIG;

  start();
  ASSERT_THAT(save_by_hand("https://kept.example/", "Kept page", "keptword").body, HasSubstr("Added manually"));
  program_.reset();  // killed, as an interrupted program is
  disk_->fill();

  // A store that exists needs no room to be searched.
  start();
  EXPECT_THAT(browser_->get("/?q=keptword").body, HasSubstr("Kept page"));
  const auto url = [](int i) { return "https://manual.example/" + std::to_string(i); };
  until_disk_full([&](int i) { return save_by_hand(url(i), "Manual", words("typed", 1 << 20)); },
                  [&](int i) { return saved(url(i)); }, disk_full_page,
                  [](const HttpReply& r) { return r.status == 200 && contains(r.body, "Added manually"); });

  // A first start on a disk with no room left cannot make the store, and says why.
  Program first({"--port", std::to_string(free_port())}, fresh);
  EXPECT_EQ(first.wait_exit(), 1);
  EXPECT_THAT(first.error_output(), HasSubstr("bracken: no space left on the disk that holds the database"))
      << first.error_output();
}

TEST_F(FullDiskE2E, TheSettingsPageOpensWhenItsBookmarkletTokenHasNoRoom) {
  start();
  // An empty write-ahead log, so that the token's write needs room that the filler then takes.
  {
    store::Connection c(disk_->database());
    ASSERT_EQ(c.query<std::string>("PRAGMA wal_checkpoint(TRUNCATE)").at(0), "0");
  }
  disk_->fill();

  // Only the bookmarklet waits for space; the console says why.
  HttpReply r = browser_->get("/style");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("name your search engine"));
  EXPECT_THAT(r.body, HasSubstr("The bookmarklet could not be made: there is no space left"));
  EXPECT_THAT(r.body, Not(HasSubstr("save to")));
  EXPECT_TRUE(program_->wait_for_line_starting("Disk full: the bookmarklet's token was not saved ("));
  // With no token made (nor room to make one), the bookmarklet endpoint refuses.
  r = browser_->get("/bookmark?url=https%3A%2F%2Fbookmarked.example%2F&token=guess");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "error: invalid or missing token");

  // Room again: the same page makes its bookmarklet, and it works.
  disk_->free_filler();
  r = browser_->get("/style");
  EXPECT_THAT(r.body, HasSubstr("save to"));
  const auto token = rows("SELECT value FROM settings WHERE key = 'bookmark_token'");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].size(), 32u);
  EXPECT_THAT(r.body, HasSubstr(token[0]));
  expect_intact();
}

TEST_F(FullDiskE2E, AnImportWaitsForSpaceInsteadOfFetchingAgainAndAgain) {
  // Pages that answer slowly enough for the disk to be filled once the import is taken in.
  std::string list;
  for (int i = 0; i < 5; ++i) {
    const std::string path = "/slow/" + std::to_string(i);
    CannedResponse slow{200, {{"Content-Type", "text/html"}}, "<title>Slow</title><p>" + words("imported", 1 << 20) + "</p>"};
    slow.stall_after = 0;
    slow.stall = 3s;
    site_->route(path, slow);
    list += SITE + path + "\n";
  }
  const auto slow_requests = [] {
    int n = 0;
    for (const auto& request : site_->requests()) n += request.target.starts_with("/slow/");
    return n;
  };
  start();
  ASSERT_EQ(browser_->post_file("/import/upload", {{"format", "text"}}, "file", "list.txt", list).status, 200);
  disk_->fill();

  ASSERT_TRUE(program_->wait_for_line_starting(
      "Import paused: no space left on the disk that holds the database. It goes on by itself", 30s));
  // The entry that failed and the ones after it wait: no page is fetched again meanwhile, even
  // when the site answers at once.
  for (int i = 0; i < 5; ++i)
    site_->route("/slow/" + std::to_string(i),
                 {200, {{"Content-Type", "text/html"}}, "<title>Slow</title><p>" + words("imported", 1 << 20) + "</p>"});
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(slow_requests(), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM import_entries WHERE state = 'pending'").at(0), "5");

  // Room again, and another import wakes the workers: everything is saved.
  disk_->free_filler();
  ASSERT_EQ(browser_->post_file("/import/upload", {{"format", "text"}}, "file", "more.txt", SITE + "/big/0\n").status, 200);
  EXPECT_TRUE(program_->wait_for_line_starting("Import 1 (list.txt): 5 / 5 fetched, 0 failed", 60s));
  EXPECT_EQ(rows("SELECT count(*) FROM pages WHERE url LIKE ?", SITE + "/slow/%").at(0), "5");
  expect_intact();
}

}  // namespace
}  // namespace bracken::testing

int main(int argc, char** argv) {
  bracken::testing::enter_test_network();
  bracken::testing::enter_mount_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
