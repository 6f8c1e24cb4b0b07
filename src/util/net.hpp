// Socket addresses for the addresses the program binds to.
#pragma once

#include <sys/socket.h>

#include <string>

namespace bracken::util {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The address to bind for (host, port): IPv6 when the host contains ":", IPv4 otherwise.
// Host names such as "localhost" are resolved. Throws std::runtime_error when it cannot be.
SocketAddress bind_address(const std::string& host, int port);

}  // namespace bracken::util
