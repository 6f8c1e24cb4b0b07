// Stopping the real program with signals: a clean stop on SIGINT or SIGTERM (exit status 0,
// the final line, the write-ahead log emptied), and a second signal that ends a stop at once.
// The stop with an import running is in import_test.cpp.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/browser.hpp"
#include "support/fixture_site.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

namespace fs = std::filesystem;

bool wal_empty(const Program& program) {
  const fs::path wal = program.home() / ".bracken" / "index.db-wal";
  return !fs::exists(wal) || fs::file_size(wal) == 0;
}

TEST(StopE2E, SigintAndSigtermStopCleanly) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    auto program = Program::start_server();
    // Start-up wrote the destination hash: the log holds it until the stop checkpoints it.
    EXPECT_EQ(Browser(program->port()).get("/").status, 200);
    ::kill(program->pid(), signal);
    const auto status = program->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(program->wait_for_line_starting(signal == SIGINT ? "Stopping (SIGINT)..." : "Stopping (SIGTERM)...",
                                                std::chrono::seconds(1)));
    EXPECT_TRUE(program->wait_for_line_starting("Bracken stopped.", std::chrono::seconds(1)));
    EXPECT_TRUE(wal_empty(*program));
    EXPECT_EQ(program->error_output(), "");
  }
}

// A request that is still being answered holds the stop (for at most 5 s); a second signal
// meanwhile ends the process at once with 128 + the signal's number.
TEST(StopE2E, ASecondSignalEndsTheStopAtOnce) {
  if (!test_network_error().empty()) GTEST_SKIP() << test_network_error();
  TestCa ca;
  ::setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
  FixtureSite site(ca, FIXTURE_IPV4, 443, {});
  CannedResponse slow{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<title>Slow</title>"};
  slow.stall_after = 0;
  slow.stall = std::chrono::seconds(30);
  site.route("/slow", slow);

  auto program = Program::start_server();
  Browser browser(program->port());
  browser.token();
  // The add form fetches the page while the request waits: the request stays in flight.
  auto adding = std::async(std::launch::async, [&] {
    return browser.post("/add", {{"url", std::string("https://") + FIXTURE_IPV4 + "/slow"}});
  });
  for (int i = 0; i < 200 && site.connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(site.connections(), 0);

  ::kill(program->pid(), SIGTERM);
  ASSERT_TRUE(program->wait_for_line_starting("Stopping (SIGTERM)...", std::chrono::seconds(5)));
  ::kill(program->pid(), SIGTERM);
  const auto status = program->wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_FALSE(program->wait_for_line_starting("Bracken stopped.", std::chrono::milliseconds(1)));
  adding.wait();
}

}  // namespace
}  // namespace bracken::testing
