// A user's first session in a real browser: headless Chromium, driven by playwright-core
// (tests/browser/flow.mjs), against the real program and a fixture HTTPS site in this test
// process's network namespace. Every step has a few seconds, a normal page-load time: a step
// that hangs on the server fails the test.
//
// Browsers open spare connections ahead of time and leave them idle. Whether this Chromium
// does so in a given run depends on what it has learnt about the site, so the test holds one
// such connection open itself for the whole session: a server that waits on it is caught every
// time.
//
// Skips, saying why, where no browser can run: no network namespace (not root), no node, no
// chromium, or playwright-core not installed (scripts/setup installs all three).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"
#include "support/fixture_site.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

namespace fs = std::filesystem;

const fs::path FLOW_DIR = fs::path(BRACKEN_SOURCE_DIR) / "tests" / "browser";
// The longest step (the add form: two page loads and a fetch from the fixture site) takes up to
// about 3 s in a sanitizer build on a busy machine; a server that waits out its 30-second read
// limit on a spare connection overruns the limit by far.
constexpr int STEP_MS = 8000;
// The flow stops at its first failed step, so a hung step ends it within STEP_MS.
constexpr auto FLOW_LIMIT = std::chrono::seconds(90);

// The executable `name` as the shell would find it on PATH; empty when there is none.
fs::path on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

CannedResponse html(const std::string& title, const std::string& text) {
  return {200, {{"Content-Type", "text/html; charset=utf-8"}},
          "<!DOCTYPE html><html><head><title>" + title + "</title></head><body><h1>" + title + "</h1><p>" + text +
              "</p></body></html>"};
}

// A connection that is opened and then sends nothing, as a browser's spare connection does.
class IdleConnection {
 public:
  explicit IdleConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("could not connect to the program");
  }
  ~IdleConnection() { ::close(fd_); }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

 private:
  int fd_;
};

std::string setting(const Program& program, const std::string& key) {
  store::Connection c(program.home() / ".bracken" / "index.db");
  return c.query_one<std::string>("SELECT value FROM settings WHERE key = ?", key).value_or("<unset>");
}

TEST(BrowserE2E, FirstSessionInChromium) {
  if (!test_network_error().empty()) GTEST_SKIP() << "no fixture network: " << test_network_error();
  const fs::path node = on_path("node"), chromium = on_path("chromium");
  if (node.empty()) GTEST_SKIP() << "no browser test: node is not installed (scripts/setup installs it)";
  if (chromium.empty()) GTEST_SKIP() << "no browser test: chromium is not installed (scripts/setup installs it)";
  if (!fs::exists(FLOW_DIR / "node_modules" / "playwright-core" / "package.json"))
    GTEST_SKIP() << "no browser test: playwright-core is not installed in " << FLOW_DIR
                 << " (scripts/setup installs it)";

  TestCa ca;
  ::setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);  // inherited by the program
  FixtureSite site(ca, FIXTURE_IPV4, 443, {});
  const std::string origin = std::string("https://") + FIXTURE_IPV4;
  site.route("/garden", html("Moss Garden Notes", "Growing sphagnum beside the pond, week by week."));
  site.route("/lichen", html("Lichen Field Guide", "Telling xanthoria from its neighbours on old walls."));
  site.route("/ferns", html("Fern Spotting Log", "Hart's-tongue ferns in the lane, counted each spring."));

  auto bracken = Program::start_server();
  const nlohmann::json flow = {
      {"bracken", "http://127.0.0.1:" + std::to_string(bracken->port())},
      {"chromium", chromium.string()},
      {"step_ms", STEP_MS},
      {"add",
       {{{"url", origin + "/garden"}, {"title", "Moss Garden Notes"}, {"word", "sphagnum"}},
        {{"url", origin + "/lichen"}, {"title", "Lichen Field Guide"}, {"word", "xanthoria"}}}},
      {"bookmark", {{"url", origin + "/ferns"}, {"title", "Fern Spotting Log"}}},
  };
  ::setenv("BRACKEN_FLOW", flow.dump().c_str(), 1);

  IdleConnection spare(bracken->port());
  Program driver({(FLOW_DIR / "flow.mjs").string()}, {}, node.string());
  const auto status = driver.wait_exit(FLOW_LIMIT);
  std::string transcript = "browser:\n";
  for (const auto& line : driver.lines()) transcript += line + "\n";
  transcript += driver.error_output() + "bracken:\n";
  for (const auto& line : bracken->lines()) transcript += line + "\n";
  if (status == 2) GTEST_SKIP() << "no browser test: chromium did not start here\n" << transcript;
  ASSERT_EQ(status, 0) << transcript;

  // What the browser saw is what the store holds: only the bookmarked page is left, and both
  // rounds of switches ended where they began, each stored explicitly.
  store::Connection store(bracken->home() / ".bracken" / "index.db");
  EXPECT_EQ(store.query<std::string>("SELECT title FROM pages"), std::vector<std::string>{"Fern Spotting Log"});
  for (const auto& [key, value] : {std::pair{"sharing_enabled", "0"}, {"tcp_enabled", "1"}, {"lora_enabled", "0"},
                                   {"semantic_search", "0"}, {"use_reranker", "0"}, {"compress_embeddings", "0"}})
    EXPECT_EQ(setting(*bracken, key), value) << key;
}

}  // namespace
}  // namespace bracken::testing
