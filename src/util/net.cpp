/*
 * Turns a host and port into a socket address through getaddrinfo.
 */
#include "util/net.hpp"

#include <netdb.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace bracken::util {

SocketAddress bind_address(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields the wildcard address; AI_NUMERICSERV keeps the port from
  // being looked up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw std::runtime_error("cannot resolve bind address " + host + ": " + ::gai_strerror(rc));
  // Only the first result is used, copied out because freeaddrinfo releases the list.
  SocketAddress address;
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return address;
}

}  // namespace bracken::util
