// rns-node end to end: separate processes on 127.0.0.1, each with its own temporary HOME and
// configuration directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node_process.hpp"
#include "stack_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using rns::testing::NodeProcess;
using rns::testing::TempDir;
using rns::testing::free_port;
using rns::testing::write_config;

namespace {

// Creates the `rns` directory under the given home and writes its config: a fixed head followed by
// the caller's interface section. Transport and instance sharing are off, so a node reaches others
// only through the interfaces named here; an empty string gives a node without interfaces.
fs::path node_dir(const fs::path& home, const std::string& interface) {
  const fs::path dir = home / "rns";
  fs::create_directories(dir);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // process can be started on the directory.
  std::ofstream(dir / "config") << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n[interfaces]\n"
                                << interface;
  return dir;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(RnsNode, FindsAnnouncedPathOrTimesOut) {
  TempDir home_a, home_b;
  const std::uint16_t port = free_port();
  const fs::path dir_a = node_dir(home_a.path, "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                               "    listen_ip = 127.0.0.1\n    listen_port = " +
                                                   std::to_string(port) + "\n");
  const fs::path dir_b = node_dir(home_b.path, "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                               "    target_host = 127.0.0.1\n    target_port = " +
                                                   std::to_string(port) + "\n");

  NodeProcess a(home_a.path, dir_a, {"--announce", "bracken.server"});
  // The hash to search for is known only once the server has printed it, so this line must be read
  // before the client starts.
  const auto first = a.read_line();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rfind("destination ", 0), 0u) << *first;
  // `destination ` is 12 characters long; what follows is the 16-byte hash as 32 hex digits.
  const std::string hash = first->substr(12);
  ASSERT_EQ(hash.size(), 32u);
  EXPECT_TRUE(fs::exists(dir_a / "storage" / "identities" / "rns-node")) << "identity created";

  NodeProcess b(home_b.path, dir_b, {"--path", hash, "--timeout", "20"});
  const auto lines = b.rest_of_output();
  EXPECT_EQ(b.wait(), 0);
  EXPECT_TRUE(contains(lines, "path " + hash + " hops=1"));
  EXPECT_TRUE(contains(lines, "announce " + hash + " hops=1"));

  // The client before has ended, so its directory can be used again. 32 times `e` is a well-formed
  // hash that nobody announced: the run gets past the argument check and ends by its 1 s time-out
  // with status 1, not the 2 of a bad argument.
  NodeProcess nobody(home_b.path, dir_b, {"--path", std::string(32, 'e'), "--timeout", "1"});
  const auto none = nobody.rest_of_output();
  EXPECT_EQ(nobody.wait(), 1);
  EXPECT_TRUE(none.empty());

  a.terminate();
  EXPECT_EQ(a.wait(), 0);
}

TEST(RnsNode, RejectsBadArguments) {
  TempDir home;
  const fs::path dir = node_dir(home.path, "");
  const std::vector<std::vector<std::string>> cases = {
      {"--path", "not-hex"},
      {"--path", "0011"},
      {"--timeout", "-1"},
      {"--timeout", "soon"},
      {"--announce", "nodot"},
      {"--announce", "app..aspect"},
      {"--announce-every", "0"},
      {"--unknown", "x"},
      {"--timeout"},
      {"--config", ""},
  };
  for (const auto& args : cases) {
    NodeProcess p(home.path, dir, args);
    // `--timeout` without a value is a list of one, hence the size check before args[1].
    EXPECT_EQ(p.wait(), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_TRUE(p.rest_of_output().empty());
  }
  // A node that starts creates `storage` (the test above finds its identity there), so its absence
  // shows that arguments are refused before state is written.
  EXPECT_FALSE(fs::exists(dir / "storage")) << "nothing started";
}
