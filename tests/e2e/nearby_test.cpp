// Friends found nearby: two real programs joined by Reticulum over loopback TCP (A a TCP server
// interface on 127.0.0.1, B a client to it, each with its own HOME and configuration) hear each
// other's announces and list each other on their subscriptions pages: by name once the other
// shares one, by hash before. Subscribing from the list is the same form as typing the hash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/browser.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct Instance {
  std::unique_ptr<Program> program;
  std::unique_ptr<Browser> browser;
  std::string hash;  // 32 hexadecimal digits
};

Instance start(const fs::path& home) {
  Instance i;
  i.program = Program::start_server({}, home);
  i.browser = std::make_unique<Browser>(i.program->port());
  const auto line = i.program->wait_for_line_starting("Destination hash: <");
  if (line) i.hash = line->substr(std::string("Destination hash: <").size(), 32);
  return i;
}

// The subscriptions page once it holds `part`, or the last one seen when it never does (the
// announce travels on its own time; a minute is far more than it needs on loopback).
std::string page_showing(Instance& i, const std::string& part) {
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    body = i.browser->get("/subscriptions").body;
    if (body.find(part) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return body;
}

// What follows the "nearby" heading: the list of instances heard.
std::string nearby_part(const std::string& body) {
  const auto at = body.find("<h3>nearby</h3>");
  return at == std::string::npos ? "" : body.substr(at);
}

TEST(Nearby, TwoInstancesHearEachOtherListEachOtherAndSubscribeFromTheList) {
  TempDir home_a, home_b;
  const int rns_port = free_port();
  write(home_a.path() / "rns" / "config", loopback_server_rns_config(rns_port));
  write(home_b.path() / "rns" / "config", loopback_client_rns_config(rns_port));
  auto started_a = std::async(std::launch::async, [&] { return start(home_a.path()); });
  auto started_b = std::async(std::launch::async, [&] { return start(home_b.path()); });
  Instance a = started_a.get(), b = started_b.get();
  ASSERT_EQ(a.hash.size(), 32u);
  ASSERT_EQ(b.hash.size(), 32u);

  // B announced at its start without a name (it does not share): A lists it by its hash.
  const std::string a_page = nearby_part(page_showing(a, b.hash));
  EXPECT_THAT(a_page, HasSubstr("<b>" + b.hash + "</b>"));
  EXPECT_THAT(a_page, HasSubstr(R"(<input type="hidden" name="dest_hash" value=")" + b.hash + "\">"));
  EXPECT_THAT(a_page, HasSubstr("hop(s) away"));

  // A shares under a name holding markup and a control character: its new announce carries the
  // name, and B shows it escaped, the control gone.
  const HttpReply saved = a.browser->post(
      "/style", {{"site_name", "<i>Fern</i>\x07 & co"}, {"sharing_enabled", "1"}, {"sharing_mode", "exclude_private"}});
  ASSERT_EQ(saved.status, 200) << saved.raw.substr(0, 300);
  const std::string shown = "&lt;i&gt;Fern&lt;/i&gt; &amp; co";
  std::string b_page = nearby_part(page_showing(b, shown));
  EXPECT_THAT(b_page, HasSubstr("<b>" + shown + "</b>"));
  EXPECT_THAT(b_page, HasSubstr("<small>" + a.hash + "</small>"));
  EXPECT_THAT(b_page, Not(HasSubstr("<i>Fern")));
  EXPECT_THAT(b_page, Not(HasSubstr("\x07")));

  // B presses the button: the same POST as the add form, with A's hash.
  const HttpReply subscribed = b.browser->follow(b.browser->post("/subscriptions/add", {{"dest_hash", a.hash}}));
  EXPECT_EQ(subscribed.status, 200);
  EXPECT_THAT(subscribed.body, HasSubstr("Subscribed to &lt;i&gt;Fern&lt;/i&gt;"));
  b_page = nearby_part(b.browser->get("/subscriptions").body);
  EXPECT_THAT(b_page, HasSubstr("subscribed"));
  EXPECT_THAT(b_page, Not(HasSubstr(R"(value=")" + a.hash + "\">")));
}

}  // namespace
}  // namespace bracken::testing
