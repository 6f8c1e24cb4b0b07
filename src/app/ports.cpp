#include "app/ports.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

#include "util/net.hpp"

namespace bracken::app {

namespace {

// Binds a fresh socket to (host, port) and closes it at once: a test, nothing is kept.
// With address reuse, like the listener itself: the sockets a previous run left in TIME_WAIT
// (it closes every connection first) do not count, while a live listener on the port still
// makes the bind fail.
bool can_bind(const std::string& host, int port) {
  util::SocketAddress address;
  try {
    address = util::bind_address(host, port);
  } catch (const std::runtime_error&) {
    return false;
  }
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  const bool bound = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                     ::bind(fd, address.get(), address.length) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

int find_available_port(int start, const std::string& host, int last) {
  if (last > 65535) last = 65535;
  for (int port = start; port <= last; ++port)
    if (can_bind(host, port)) return port;
  throw NoFreePortError(fmt::format("No free port from {} to {} on {}", start, last, host));
}

}  // namespace bracken::app
