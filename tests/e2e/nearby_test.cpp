// Friends found nearby: two real programs joined by Reticulum over loopback TCP (A a TCP server
// interface on 127.0.0.1, B a client to it, each with its own HOME and configuration) hear each
// other's announces and list each other on their subscriptions pages: by name while the other
// shares one, by hash when it does not. Subscribing from the list is the same form as typing
// the hash.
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

// The subscriptions page once it holds `part`, or the last one seen when it never does within
// `patience` (an announce travels on its own time).
std::string page_showing(Instance& i, const std::string& part, std::chrono::seconds patience = 60s) {
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    body = i.browser->get("/subscriptions").body;
    if (body.find(part) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return body;
}

// The settings form as the owner sends it: the name and the sharing box.
void share(Instance& i, bool on, const std::string& name) {
  Form form{{"site_name", name}, {"sharing_mode", "exclude_private"}};
  if (on) form.push_back({"sharing_enabled", "1"});
  const HttpReply r = i.browser->post("/style", form);
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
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

  // B shares under a name: its announce carries it and A lists it. B's TCP client may reach A's
  // server only after an announce has gone out; a changed name is announced again.
  std::string a_page;
  for (int attempt = 0; attempt < 6 && a_page.find("<strong>Birch") == std::string::npos; ++attempt) {
    share(b, true, attempt % 2 == 0 ? "Birch" : "Birch tree");
    a_page = nearby_part(page_showing(a, "<strong>Birch", 10s));
  }
  EXPECT_THAT(a_page, HasSubstr(" <small>" + b.hash + "</small>"));
  EXPECT_THAT(a_page, HasSubstr(R"(<input type="hidden" name="dest_hash" value=")" + b.hash + "\">"));
  EXPECT_THAT(a_page, HasSubstr("1 hop(s) away"));

  // B stops sharing: its next announce carries no name, and A lists it by its hash alone.
  share(b, false, "Birch");
  a_page = nearby_part(page_showing(a, "<strong>" + b.hash + "</strong>"));
  EXPECT_THAT(a_page, HasSubstr("<strong>" + b.hash + "</strong>"));
  EXPECT_THAT(a_page, Not(HasSubstr("Birch")));

  // A shares under a name holding markup and a control character: its new announce carries the
  // name, and B shows it escaped, the control gone.
  share(a, true, "<i>Fern</i>\x07 & co");
  const std::string shown = "&lt;i&gt;Fern&lt;/i&gt; &amp; co";
  std::string b_page = nearby_part(page_showing(b, shown));
  EXPECT_THAT(b_page, HasSubstr("<strong>" + shown + "</strong>"));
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
