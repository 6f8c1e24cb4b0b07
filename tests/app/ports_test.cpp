#include "app/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"

namespace bracken::app {
namespace {

// Holds a listening socket on 127.0.0.1:port for the life of the object.
struct Occupied {
  explicit Occupied(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  }
  ~Occupied() { ::close(fd); }
  int fd;
  bool ok;
};

TEST(FreePortSearch, SkipsBusyPortsAndFailsWhenNoneIsFree) {
  const int start = testing::free_port();
  EXPECT_EQ(find_available_port(start, "127.0.0.1"), start);
  {
    Occupied busy(start);
    ASSERT_TRUE(busy.ok);
    EXPECT_EQ(find_available_port(start, "127.0.0.1"), start + 1);
    // Every candidate busy: a clear error rather than a port the listener cannot bind.
    try {
      find_available_port(start, "127.0.0.1", start);
      ADD_FAILURE() << "a busy port was returned";
    } catch (const NoFreePortError& e) {
      EXPECT_STREQ(e.what(), fmt::format("No free port from {0} to {0} on 127.0.0.1", start).c_str());
    }
  }
  EXPECT_EQ(find_available_port(start, "::1"), start);
}

// The search goes on past any fixed number of candidates, up to the last port there is.
TEST(FreePortSearch, ScansUpToTheLastPort) {
  std::vector<std::unique_ptr<Occupied>> busy;
  const int start = 65535 - 24;
  int first_free = 0;
  for (int port = start; port <= 65535; ++port) {
    auto held = std::make_unique<Occupied>(port);
    if (!held->ok) continue;  // somebody else's: counts as busy all the same
    if (port < 65535) busy.push_back(std::move(held));
    else first_free = port;  // 65535 itself is left free
  }
  if (first_free == 0) GTEST_SKIP() << "port 65535 is in use on this machine";
  EXPECT_EQ(find_available_port(start, "127.0.0.1"), 65535);
}

// A restart within a minute keeps its port: the connections the last run closed (in TIME_WAIT)
// do not make the port look taken, while a live listener, which binds with address reuse too,
// still does.
TEST(FreePortSearch, IgnoresTimeWaitLeftoversButNotALiveListener) {
  const int port = testing::free_port();
  auto answer = [](const http::Request&) { return http::Response{}; };
  auto quiet = [](const std::string&) {};
  {
    http::GatewayServer server("127.0.0.1", port, answer, quiet);
    std::thread serving([&] { server.serve_forever(); });
    // The server closes first, the client second: the server's side stays in TIME_WAIT.
    EXPECT_EQ(testing::http_get(port, "/").status, 200);
    EXPECT_NE(find_available_port(port, "127.0.0.1"), port);
    server.stop();
    serving.join();
  }
  // The leftovers are there: a bind without address reuse still fails...
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(fd);
  // ... but the search finds the port free, and the listener binds it again.
  EXPECT_EQ(find_available_port(port, "127.0.0.1"), port);
  EXPECT_NO_THROW(http::GatewayServer("127.0.0.1", port, answer, quiet));
}

}  // namespace
}  // namespace bracken::app
