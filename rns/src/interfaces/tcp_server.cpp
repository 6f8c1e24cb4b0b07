/*
 * Listens on one TCP socket and gives each accepted connection a TCPClientInterface of its own,
 * which then moves that peer's bytes on its own thread. open() picks the address, binds and
 * publishes the port; run() then loops accepting peers and dropping clients that have finished.
 * The client list is shared between that loop, clients() and close(), so it is touched only under
 * clients_mu_, and clients are stopped or released outside that lock.
 */
#include "interfaces/tcp_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace rns {

std::string device_address(const std::string& device, bool prefer_ipv6) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string v4, v6;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The list holds one entry per address, and an entry's address may be null. The first address
    // of each family wins.
    if (it->ifa_addr == nullptr || device != it->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET && v4.empty()) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
      v4 = text;
    } else if (it->ifa_addr->sa_family == AF_INET6 && v6.empty()) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
      v6 = text;
      // A link-local address is ambiguous without its interface: fe80::1 on eth0 becomes
      // "fe80::1%eth0", which getaddrinfo() can turn into a scope for bind().
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) v6 += "%" + device;
    }
  }
  ::freeifaddrs(list);
  // The preference is soft: either family is returned when the other is missing, and an empty
  // string when both are.
  if (prefer_ipv6 && !v6.empty()) return v6;
  return v4.empty() ? v6 : v4;
}

TCPServerInterface::TCPServerInterface(TcpServerSettings settings)
    : ThreadedInterface(settings.common, TCPClientInterface::DEFAULT_HW_MTU), cfg_(std::move(settings)) {}

TCPServerInterface::~TCPServerInterface() { stop(); }

void TCPServerInterface::open() {
  std::string host = cfg_.listen_ip;
  if (!cfg_.device.empty()) {
    host = device_address(cfg_.device, cfg_.prefer_ipv6);
    if (host.empty()) throw std::runtime_error("no usable address on device " + cfg_.device + " for " + name());
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST rules out a name lookup, so a host name as listen address fails here at once.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* result = nullptr;
  const std::string port = std::to_string(cfg_.listen_port);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0 || result == nullptr) {
    throw std::runtime_error("cannot use listen address " + host + " for " + name());
  }
  io::Fd fd(::socket(result->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // SO_REUSEADDR has to precede bind(); it allows a restart while old connections on the port
  // linger in TIME_WAIT.
  bool ok = fd.valid() && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd.get(), result->ai_addr, result->ai_addrlen) == 0 && ::listen(fd.get(), 16) == 0;
  ::freeaddrinfo(result);
  if (!ok) io::throw_errno("cannot listen on " + host + ":" + port + " for " + name());
  // A peer can vanish between poll() and accept4(); a blocking socket would then hang the thread.
  io::set_nonblocking(fd.get());
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  // With listen_port 0 the kernel chooses the port, so it is read back from the socket.
  bound_port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_ = std::move(fd);
  set_online(true);
}

void TCPServerInterface::close() {
  std::vector<std::shared_ptr<TCPClientInterface>> clients;
  {
    MutexLock clients_lock(clients_mu_);
    clients.swap(clients_);
  }
  for (auto& client : clients) client->stop();
  listen_.reset();
}

std::vector<std::shared_ptr<TCPClientInterface>> TCPServerInterface::clients() const {
  MutexLock lock(clients_mu_);
  std::vector<std::shared_ptr<TCPClientInterface>> out;
  for (const auto& c : clients_) {
    // A finished client stays in the list until the next prune, so it is filtered out here.
    if (!c->finished()) out.push_back(c);
  }
  return out;
}

void TCPServerInterface::prune_finished() {
  // Declared before the lock, hence destroyed after it: dropping the last reference runs the
  // client's destructor, which calls stop().
  std::vector<std::shared_ptr<TCPClientInterface>> gone;  // released outside the lock
  MutexLock lock(clients_mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if ((*it)->finished()) {
      gone.push_back(std::move(*it));
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void TCPServerInterface::run() {
  while (!stopping()) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {waker().fd(), POLLIN, 0}};
    // The one-second timeout gets finished clients pruned even when nobody connects.
    int n = ::poll(fds, 2, 1000);
    prune_finished();
    if (n <= 0) continue;
    if (fds[1].revents & POLLIN) waker().drain();
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char host[NI_MAXHOST] = {};
    char serv[NI_MAXSERV] = {};
    ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    const std::string peer_text = std::string(host) + ":" + serv;
    // The client carries copies of the server's settings.
    InterfaceSettings child_settings = settings_;
    child_settings.name = "Client on " + name() + " (" + peer_text + ")";
    auto client = std::make_shared<TCPClientInterface>(child_settings, fd, this, peer_text);
    // Handlers are set before start(), as frames may arrive as soon as the client's thread runs.
    client->set_handlers(handlers());
    client->start();
    {
      MutexLock lock(clients_mu_);
      clients_.push_back(client);
    }
    if (handlers().on_spawn) handlers().on_spawn(client);
  }
}

}  // namespace rns
