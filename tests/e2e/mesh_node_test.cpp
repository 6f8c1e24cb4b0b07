// The real program as a mesh node: asked over loopback TCP by the stack's command-line node, its
// identity file across restarts, and start-up with the default configuration and no network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "store/sqlite.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* HASH_PREFIX = "Destination hash: <";

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The first start-up line of the main thread: the model preload's line runs on a thread of its
// own and may come before it.
std::string first_main_line(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (!line.starts_with("Semantic search")) return line;
  return "";
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The 32 hex digits of the "Destination hash: <...> (share this so friends can subscribe)" line.
std::string printed_hash(Program& p) {
  const auto line = p.wait_for_line_starting(HASH_PREFIX);
  if (!line) return "";
  EXPECT_TRUE(line->ends_with("> (share this so friends can subscribe)")) << *line;
  return line->substr(std::string(HASH_PREFIX).size(), 32);
}

std::string stored_setting(const fs::path& home, const std::string& key) {
  store::Connection c(home / ".bracken" / "index.db");
  return c.query_one<std::string>("SELECT value FROM settings WHERE key = ?", key).value_or("");
}

void store_setting(const fs::path& home, const std::string& key, const std::string& value) {
  store::Connection c(home / ".bracken" / "index.db");
  c.run("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
  c.commit();
}

fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// Bracken listens on a loopback TCP server interface; rns-node connects to it as a client, finds
// the path, opens a link and makes one request to "/bracken" with the given data.
class MeshWire : public ::testing::Test {
 protected:
  void SetUp() override {
    const int rns_port = free_port();
    write(home_.path() / "rns" / "config", loopback_server_rns_config(rns_port));
    write(peer_.path() / "rns" / "config", loopback_client_rns_config(rns_port));
    bracken_ = Program::start_server({}, home_.path());
    hash_ = printed_hash(*bracken_);
    ASSERT_EQ(hash_.size(), 32u);
  }

  // The response record rns-node printed, or null when it got none.
  Json ask(const std::string& data) {
    Program node({"--config", (peer_.path() / "rns").string(), "--request", hash_, "--request-path", "/bracken",
                  "--app", "bracken.server", "--data", data, "--timeout", "30"},
                 peer_.path(), RNS_NODE_BINARY);
    const auto line = node.wait_for_line_starting("response ", std::chrono::seconds(40));
    EXPECT_TRUE(line) << node.error_output();
    if (!line) return nullptr;
    return Json::parse(line->substr(9));
  }

  TempDir home_, peer_;
  std::unique_ptr<Program> bracken_;
  std::string hash_;
};

TEST_F(MeshWire, OnlyTheSiteListIsServed) {
  EXPECT_EQ(stored_setting(home_.path(), "dest_hash"), hash_);

  Json r = ask(R"({"method": "GET", "path": "/api/sites", "query": {}, "body": {}, "gateway_host": ""})");
  EXPECT_EQ(r["status"], 403);
  EXPECT_EQ(r["content_type"], "application/json");
  EXPECT_EQ(Json::parse(r["body"].get<std::string>()), Json({{"error", "sharing disabled"}}));

  store_setting(home_.path(), "sharing_enabled", "1");
  store_setting(home_.path(), "site_name", "fern");
  // Removals remembered from before that `since` (a recent one: the history reaches back
  // SHARE_HISTORY_DAYS at most), so the answer can be a partial one.
  store_setting(home_.path(), "share_history_from", "1999-01-01T00:00:00");
  std::string since;
  {
    store::Connection c(home_.path() / ".bracken" / "index.db");
    since = c.query_one<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%S', 'now', '-1 day')").value();
  }
  r = ask(R"({"method": "GET", "path": "/api/sites", "query": {"since": [")" + since + R"("]}})");
  EXPECT_EQ(r["status"], 200);
  const Json list = Json::parse(r["body"].get<std::string>());
  EXPECT_EQ(list["name"], "fern");
  EXPECT_EQ(list["sites"], Json::array());
  EXPECT_FALSE(list.contains("all_urls"));  // `since` reached the list

  r = ask(R"({"method": "GET", "path": "/settings"})");
  EXPECT_EQ(r["status"], 403);
  EXPECT_EQ(r["content_type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r["body"], "Forbidden: this endpoint is not available over Reticulum.");
}

TEST(MeshIdentity, KeptAcrossStartsSetTo0600AndNewWhenDeleted) {
  TempDir home;
  const fs::path file = home.path() / ".bracken" / "bracken_identity";
  std::string first;
  {
    auto p = Program::start_server({}, home.path());
    first = printed_hash(*p);
  }
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(mode(file), fs::perms(0600));

  fs::permissions(file, fs::perms(0644));
  {
    auto p = Program::start_server({}, home.path());
    EXPECT_EQ(printed_hash(*p), first);
  }
  EXPECT_EQ(mode(file), fs::perms(0600));

  fs::remove(file);
  std::string fresh;
  {
    auto p = Program::start_server({}, home.path());
    fresh = printed_hash(*p);
  }
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(stored_setting(home.path(), "dest_hash"), fresh);
  EXPECT_EQ(mode(file), fs::perms(0600));
}

TEST(MeshIdentity, UnloadableFileStopsStartUpAndIsKept) {
  TempDir home;
  const fs::path file = home.path() / ".bracken" / "bracken_identity";
  write(file, "this is not an identity\n");
  Program p({"--port", std::to_string(free_port())}, home.path());
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_THAT(p.error_output(), HasSubstr(file.string())) << p.error_output();
  EXPECT_EQ(read(file), "this is not an identity\n");
  for (const auto& line : p.lines()) EXPECT_FALSE(line.starts_with("Bracken running!"));
}

// With RNS_CONFIG_DIR unset the program writes and uses ~/.reticulum/config, with its automatic
// local discovery and its TCP transport node on the internet. It runs here in a network namespace
// of its own with nothing but loopback: no name resolution, no route. Start-up still completes
// at once; the interfaces keep trying in the background.
TEST(MeshDefaultConfig, WrittenAndStartUpCompletesWithoutNetwork) {
  TempDir home;
  Program p({"-n", "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", BRACKEN_BINARY, "--port", "8080"},
            home.path(), "/usr/bin/unshare", RnsDir::program_default);
  const fs::path file = home.path() / ".reticulum" / "config";
  ASSERT_TRUE(p.wait_for_line_starting(HASH_PREFIX, std::chrono::seconds(15))) << p.error_output();
  EXPECT_EQ(first_main_line(p.lines()), "Created Reticulum config at " + file.string());
  EXPECT_EQ(read(file),
            "# managed by bracken\n"
            "[reticulum]\n"
            "  enable_transport = False\n"
            "  share_instance = No\n"
            "\n"
            "[logging]\n"
            "  loglevel = 4\n"
            "\n"
            "[interfaces]\n"
            "  [[Default Interface]]\n"
            "    type = AutoInterface\n"
            "    enabled = Yes\n"
            "\n"
            "  [[TCP Transport]]\n"
            "    type = TCPClientInterface\n"
            "    enabled = yes\n"
            "    target_host = rmap.world\n"
            "    target_port = 4242\n");
  EXPECT_FALSE(fs::exists(home.path() / "rns"));
}

// A stored port that is no port: a warning, and start-up goes on (with port 4242).
TEST(MeshDefaultConfig, BadStoredPortWarnsAndStartUpGoesOn) {
  TempDir home;
  {
    Program first({"--port", std::to_string(free_port())}, home.path());
    ASSERT_TRUE(first.wait_for_line_starting(HASH_PREFIX));
  }
  store_setting(home.path(), "transport_port", "42x");
  Program p({"--port", std::to_string(free_port())}, home.path());
  ASSERT_TRUE(p.wait_for_line_starting(HASH_PREFIX)) << p.error_output();
  EXPECT_EQ(first_main_line(p.lines()), "Warning: transport port \"42x\" is not a port number from 1 to 65535; using 4242.");
}

}  // namespace
}  // namespace bracken::testing
