#include "app/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bracken::app
