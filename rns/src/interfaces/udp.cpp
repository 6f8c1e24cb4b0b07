/*
 * Sends and receives packets as IPv4 UDP datagrams on one socket. The inherited start() calls
 * open(), which resolves both addresses, binds and goes online, then starts the thread that loops
 * in run() and hands datagrams to deliver(). send() uses the same socket from its caller's thread.
 * stop() wakes and joins the loop before close() releases the socket.
 */
#include "interfaces/udp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace rns {

std::string device_broadcast_address(const std::string& device) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* it = list; it != nullptr && out.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || device != it->ifa_name) continue;
    // The flag is tested first because ifa_broadaddr shares storage with a point-to-point link's
    // peer address.
    if (!(it->ifa_flags & IFF_BROADCAST) || it->ifa_broadaddr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_broadaddr)->sin_addr, text, sizeof text);
    out = text;
  }
  ::freeifaddrs(list);
  return out;
}

namespace {
sockaddr_in ipv4_address(const std::string& ip, std::uint16_t port, const std::string& what) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton takes dotted decimal only, so a host name throws here too.
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("not an IPv4 address for " + what + ": " + ip);
  return addr;
}
}  // namespace

UDPInterface::UDPInterface(UdpSettings settings)
    : ThreadedInterface(settings.common, DEFAULT_HW_MTU), cfg_(std::move(settings)) {}

UDPInterface::~UDPInterface() { stop(); }

void UDPInterface::open() {
  if (!cfg_.device.empty()) {
    std::string broadcast = device_broadcast_address(cfg_.device);
    if (broadcast.empty()) throw std::runtime_error("no IPv4 broadcast address on device " + cfg_.device + " for " + name());
    cfg_.listen_ip = cfg_.forward_ip = broadcast;
  }
  sockaddr_in listen = ipv4_address(cfg_.listen_ip, cfg_.listen_port, name());
  forward_ = ipv4_address(cfg_.forward_ip, cfg_.forward_port, name());
  io::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // The chain stops at the first failure, so no later call overwrites its errno. Without
  // SO_BROADCAST, sending to a broadcast address is refused.
  bool ok = fd.valid() && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0 &&
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&listen), sizeof listen) == 0;
  if (!ok) io::throw_errno("cannot bind " + cfg_.listen_ip + ":" + std::to_string(cfg_.listen_port) + " for " + name());
  io::set_nonblocking(fd.get());
  // With listen_port 0 the kernel picks the port, so the real one is read back.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  bound_port_ = ntohs(bound.sin_port);
  sock_ = std::move(fd);
  // Comes last: send() checks online() before it uses sock_ and forward_.
  set_online(true);
}

void UDPInterface::close() { sock_.reset(); }

bool UDPInterface::send(ByteView packet) {
  if (!outgoing() || !online() || stopping()) return false;
  // MSG_DONTWAIT makes a full socket buffer fail the send instead of blocking the caller; that
  // packet is not counted.
  ssize_t n = ::sendto(sock_.get(), packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&forward_),
                       sizeof forward_);
  if (n != static_cast<ssize_t>(packet.size())) return false;
  count_tx(packet.size());
  return true;
}

void UDPInterface::run() {
  // Larger than the biggest IPv4 UDP payload (65535 - 20 - 8 = 65507), so nothing is truncated.
  Bytes buf(65536);
  while (!stopping()) {
    // The wait has no timeout, so an idle loop notices stop() through the waker.
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {waker().fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) waker().drain();
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::recv(sock_.get(), buf.data(), buf.size(), 0);
    // An empty datagram gives 0, which does not mean end of stream here.
    if (n <= 0) continue;
    deliver(Bytes(buf.begin(), buf.begin() + n));
  }
}

}  // namespace rns
