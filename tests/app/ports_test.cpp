#include "app/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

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

TEST(FreePortSearch, SkipsBusyPortsAndFallsBackToStart) {
  const int start = testing::free_port();
  EXPECT_EQ(find_available_port(start, 20, "127.0.0.1"), start);
  {
    Occupied busy(start);
    ASSERT_TRUE(busy.ok);
    EXPECT_EQ(find_available_port(start, 20, "127.0.0.1"), start + 1);
    // Every candidate busy: the start port comes back, and the listener will fail on it.
    EXPECT_EQ(find_available_port(start, 1, "127.0.0.1"), start);
  }
  EXPECT_EQ(find_available_port(start, 20, "::1"), start);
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
    EXPECT_NE(find_available_port(port, 20, "127.0.0.1"), port);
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
  EXPECT_EQ(find_available_port(port, 20, "127.0.0.1"), port);
  EXPECT_NO_THROW(http::GatewayServer("127.0.0.1", port, answer, quiet));
}

}  // namespace
}  // namespace bracken::app
