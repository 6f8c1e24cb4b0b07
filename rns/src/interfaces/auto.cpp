/*
 * Finds peers on the local network by IPv6 multicast and carries packets to them over UDP. open()
 * binds three sockets for each device it adopts, and run() polls them, sends announcements and
 * passes datagrams to on_discovery() or on_data(). A valid discovery token creates a peer
 * interface, stored in peers_ by source address, and housekeeping() removes it after too long a
 * silence. peers_mu_ guards that map. Peers refer to devices by index and borrow their sockets, so
 * nics_ must stay unchanged while peers exist.
 */
#include "interfaces/auto.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace rns {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the hex digit that marks the scope in an IPv6 multicast address. Unknown names throw, so a
// bad setting is reported from the AutoInterface constructor.
char scope_char(const std::string& scope) {
  static const std::map<std::string, char> scopes{
      {"link", '2'}, {"admin", '4'}, {"site", '5'}, {"organisation", '8'}, {"organization", '8'}, {"global", 'e'}};
  auto it = scopes.find(scope);
  if (it == scopes.end()) throw std::invalid_argument("unknown discovery_scope: " + scope);
  return it->second;
}

char type_char(const std::string& type) {
  if (type == "temporary") return '1';
  if (type == "permanent") return '0';
  throw std::invalid_argument("unknown multicast_address_type: " + type);
}

std::string address_text(const in6_addr& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &addr, text, sizeof text);
  return text;
}

bool in_list(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The reuse options let several sockets bind the same port, as happens when more than one program
// on a host takes part in discovery. An invalid descriptor is returned as it is, and bind_to()
// then reports failure.
io::Fd udp6_socket() {
  io::Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  return fd;
}

// The scope is the device index. Link-local addresses need it because the same prefix is used on
// every link.
sockaddr_in6 socket_address(const in6_addr& addr, std::uint16_t port, unsigned scope) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = addr;
  sa.sin6_port = htons(port);
  sa.sin6_scope_id = scope;
  return sa;
}

bool bind_to(const io::Fd& fd, const sockaddr_in6& sa) {
  return fd.valid() && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

// Builds the group address from the settings, so hosts with the same group, scope and type arrive
// at the same one. For "temporary" and "link" the text starts with ff12:0, followed by six groups
// from hash bytes 2 to 13. A pair 0x0a, 0x05 prints as a05, and 0x00, 0x07 as 07.
std::string auto_multicast_address(const std::string& group_id, const std::string& scope, const std::string& address_type) {
  const Bytes g = io::sha256(to_bytes(group_id));
  std::string text = "ff";
  text += type_char(address_type);
  text += scope_char(scope);
  text += ":0";
  for (std::size_t i = 2; i <= 12; i += 2) {
    char group[8];
    std::snprintf(group, sizeof group, "%02x", (static_cast<unsigned>(g[i]) << 8) + g[i + 1]);
    text += ':';
    text += group;
  }
  return text;
}

// The token covers the sender's address text, so a receiver can recompute it from the datagram's
// source. Both sides must write the address in the same form, without a scope suffix.
Bytes auto_discovery_token(const std::string& group_id, const std::string& address) {
  return io::sha256(to_bytes(group_id + address));
}

// data_fd belongs to the device's Nic and is shared by the peers found on it; this class does not
// close it.
AutoPeerInterface::AutoPeerInterface(InterfaceSettings settings, AutoInterface* parent, int data_fd,
                                     const sockaddr_in6& address)
    : Interface(std::move(settings), AutoInterface::HW_MTU, parent), data_fd_(data_fd), address_(address) {}

bool AutoPeerInterface::send(ByteView packet) {
  if (!outgoing() || !online()) return false;
  // MSG_DONTWAIT means a full socket buffer loses the packet and returns false instead of blocking
  // the caller.
  ssize_t n = ::sendto(data_fd_, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address_),
                       sizeof address_);
  if (n != static_cast<ssize_t>(packet.size())) return false;
  count_tx(packet.size());
  return true;
}

AutoInterface::AutoInterface(AutoSettings settings)
    : ThreadedInterface(settings.common, HW_MTU), cfg_(std::move(settings)) {
  settings_.hw_mtu = HW_MTU;  // fixed for this interface type
  group_text_ = auto_multicast_address(cfg_.group_id, cfg_.discovery_scope, cfg_.multicast_address_type);
  ::inet_pton(AF_INET6, group_text_.c_str(), &group_);
}

// Stopping has to happen here: once the base destructor runs, this class's run() and close() can
// no longer be reached.
AutoInterface::~AutoInterface() { stop(); }

void AutoInterface::open() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs can list entries without an address, so the null test comes first.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6) continue;
    const std::string name = it->ifa_name;
    if (name == "lo0" || in_list(cfg_.ignored_devices, name)) continue;
    // An empty device list admits any device that is not ignored.
    if (!cfg_.devices.empty() && !in_list(cfg_.devices, name)) continue;
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
    if (!IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;
    // A device is listed once for each of its addresses. The first link-local address that can be
    // bound is adopted and later ones are skipped.
    if (std::any_of(nics_.begin(), nics_.end(), [&](const Nic& n) { return n.name == name; })) continue;
    Nic nic;
    nic.name = name;
    nic.index = ::if_nametoindex(name.c_str());
    nic.address = a6->sin6_addr;
    nic.address_text = address_text(a6->sin6_addr);
    const bool link_scope = cfg_.discovery_scope == "link";

    nic.multicast = udp6_socket();
    ipv6_mreq join{};
    join.ipv6mr_multiaddr = group_;
    join.ipv6mr_interface = nic.index;
    unsigned ifindex = nic.index;
    // The steps are chained, so the first failure skips the rest and the device is left out. The
    // multicast socket is bound with the device index only for link scope.
    bool ok = nic.multicast.valid() &&
              ::setsockopt(nic.multicast.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) == 0 &&
              ::setsockopt(nic.multicast.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) == 0 &&
              bind_to(nic.multicast, socket_address(group_, cfg_.discovery_port, link_scope ? nic.index : 0));
    nic.unicast = udp6_socket();
    // Direct discovery messages arrive one port above the multicast ones; reverse_peering() sends
    // to this port.
    ok = ok && bind_to(nic.unicast, socket_address(nic.address, static_cast<std::uint16_t>(cfg_.discovery_port + 1), nic.index));
    nic.data = udp6_socket();
    ok = ok && bind_to(nic.data, socket_address(nic.address, cfg_.data_port, nic.index));
    if (!ok) continue;  // e.g. the address is still tentative; the interface is not used
    for (io::Fd* fd : {&nic.multicast, &nic.unicast, &nic.data}) io::set_nonblocking(fd->get());
    nics_.push_back(std::move(nic));
  }
  ::freeifaddrs(list);
}

void AutoInterface::close() {
  std::map<std::string, Peer> peers;
  {
    MutexLock peers_lock(peers_mu_);
    // The map is emptied under the lock and the peers are stopped outside it. nics_ is cleared
    // last, because the peers send through its data sockets.
    peers.swap(peers_);
  }
  for (auto& [address, peer] : peers) peer.iface->stop();
  nics_.clear();
}

std::vector<std::string> AutoInterface::adopted_devices() const {
  std::vector<std::string> out;
  for (const Nic& nic : nics_) out.push_back(nic.name);
  return out;
}

// Returns shared pointers, so a caller can use the peers without the lock, and a peer stays alive
// even if it is dropped meanwhile.
std::vector<std::shared_ptr<AutoPeerInterface>> AutoInterface::peers() const {
  MutexLock lock(peers_mu_);
  std::vector<std::shared_ptr<AutoPeerInterface>> out;
  for (const auto& [address, peer] : peers_) out.push_back(peer.iface);
  return out;
}

bool AutoInterface::send(ByteView packet) {
  if (!outgoing() || !online()) return false;
  bool any = false;
  // send() must stand on the left of ||. The other way round, the first success would keep the
  // remaining peers from getting the packet.
  for (const auto& peer : peers()) any = peer->send(packet) || any;
  // Counted once however many peers took the packet; each peer keeps its own count.
  if (any) count_tx(packet.size());
  return any;
}

// Announces on each device with a token made from that device's own address, since receivers check
// it against the source address.
void AutoInterface::send_discovery(Clock::time_point) {
  for (const Nic& nic : nics_) {
    const Bytes token = auto_discovery_token(cfg_.group_id, nic.address_text);
    const sockaddr_in6 to = socket_address(group_, cfg_.discovery_port, nic.index);
    ::sendto(nic.multicast.get(), token.data(), token.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

void AutoInterface::reverse_peering(Clock::time_point now) {
  MutexLock lock(peers_mu_);
  for (auto& [address, peer] : peers_) {
    // on_discovery() sets last_outbound to the time a peer is found, so the first direct message
    // goes out after a full interval.
    if (now - peer.last_outbound <= REVERSE_PEERING_INTERVAL) continue;
    const Nic& nic = nics_[peer.nic];
    const Bytes token = auto_discovery_token(cfg_.group_id, nic.address_text);
    sockaddr_in6 to = peer.iface->address();
    // The peer's address carries the data port, so the copy is changed to the direct discovery
    // port.
    to.sin6_port = htons(static_cast<std::uint16_t>(cfg_.discovery_port + 1));
    ::sendto(nic.unicast.get(), token.data(), token.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    peer.last_outbound = now;
  }
}

void AutoInterface::housekeeping(Clock::time_point now) {
  // Expired peers are collected first so that gone() runs after the lock is released, when they
  // are no longer in the map.
  std::vector<std::shared_ptr<AutoPeerInterface>> timed_out;
  {
    MutexLock lock(peers_mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (now - it->second.last_heard > PEER_TIMEOUT) {
        timed_out.push_back(it->second.iface);
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& peer : timed_out) peer->gone();
}

void AutoInterface::on_discovery(std::size_t nic_index, const Bytes& datagram, const sockaddr_in6& from) {
  // Only the first 32 bytes are compared with the token; anything after them is ignored.
  if (datagram.size() < 32) return;
  const std::string source = address_text(from.sin6_addr);
  const Bytes expected = auto_discovery_token(cfg_.group_id, source);
  if (!std::equal(expected.begin(), expected.end(), datagram.begin())) return;
  // Our own multicast echo: proof that the carrier is up, nothing more.
  if (std::any_of(nics_.begin(), nics_.end(), [&](const Nic& n) { return n.address_text == source; })) return;
  const auto now = Clock::now();
  std::shared_ptr<AutoPeerInterface> spawned;
  {
    MutexLock lock(peers_mu_);
    auto it = peers_.find(source);
    if (it != peers_.end()) {
      // A known peer is just marked as heard; its interface and its outbound timer are left alone.
      it->second.last_heard = now;
      return;
    }
    const Nic& nic = nics_[nic_index];
    InterfaceSettings peer_settings = settings_;
    peer_settings.name = name() + " peer " + source + "%" + nic.name;
    // Replies go to the configured data port, not to the source port of the discovery message, and
    // leave by the device where the peer was found.
    spawned = std::make_shared<AutoPeerInterface>(peer_settings, this, nic.data.get(),
                                                  socket_address(from.sin6_addr, cfg_.data_port, nic.index));
    // The handlers are in place before start(), so events raised by starting are not lost.
    spawned->set_handlers(handlers());
    spawned->start();
    peers_.emplace(source, Peer{nic_index, now, now, spawned});
  }
  // Called after the lock is released, so the handler may call peers() or send().
  if (handlers().on_spawn) handlers().on_spawn(spawned);
}

// Drops a datagram whose content was seen within DEDUP_WINDOW, such as one packet arriving over
// two devices. The sender is not compared, so equal content from two peers also counts as a
// repeat. Entries are appended in time order, which lets expiry stop at the first recent one. A
// repeat does not extend the window.
bool AutoInterface::is_duplicate(const Bytes& datagram, Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front().second > DEDUP_WINDOW) recent_.pop_front();
  Bytes digest = io::sha256(datagram);
  for (const auto& [seen, when] : recent_) {
    if (seen == digest) return true;
  }
  recent_.emplace_back(std::move(digest), now);
  while (recent_.size() > DEDUP_ENTRIES) recent_.pop_front();
  return false;
}

void AutoInterface::on_data(std::size_t, Bytes&& datagram, const sockaddr_in6& from) {
  const auto now = Clock::now();
  std::shared_ptr<AutoPeerInterface> peer;
  {
    MutexLock lock(peers_mu_);
    auto it = peers_.find(address_text(from.sin6_addr));
    if (it == peers_.end()) return;  // only known peers may send data
    // Updated before the duplicate check, so a peer whose packets all arrive first by another path
    // still counts as alive.
    it->second.last_heard = now;
    peer = it->second.iface;
  }
  if (is_duplicate(datagram, now)) return;
  // Runs without peers_mu_, so packet handling can send or list peers without a deadlock.
  peer->receive(datagram);
}

void AutoInterface::run() {
  const auto started = Clock::now();
  // Starting from the clock's epoch instead of the current time normally makes the first pass
  // announce at once.
  auto last_discovery = Clock::time_point{};
  auto last_housekeeping = started;
  // Large enough for any UDP payload, so datagrams are not cut short.
  Bytes buf(65536);
  std::vector<pollfd> fds;
  fds.push_back({waker().fd(), POLLIN, 0});
  for (const Nic& nic : nics_) {
    // Slot 0 is the waker, and each device then adds multicast, unicast and data in that order.
    // The index arithmetic below depends on it. The list is built once, so the devices must not
    // change while the loop runs.
    for (const io::Fd* fd : {&nic.multicast, &nic.unicast, &nic.data}) fds.push_back({fd->get(), POLLIN, 0});
  }
  while (!stopping()) {
    auto now = Clock::now();
    // Going online waits for PEERING_WAIT to give peers time to appear, and it does not happen at
    // all without an adopted device.
    if (!online() && now - started >= PEERING_WAIT && !nics_.empty()) set_online(true);
    if (now - last_discovery >= ANNOUNCE_INTERVAL) {
      send_discovery(now);
      last_discovery = now;
    }
    reverse_peering(now);
    if (now - last_housekeeping >= HOUSEKEEPING_INTERVAL) {
      housekeeping(now);
      last_housekeeping = now;
    }
    // The 100 ms limit keeps the timers above running when no traffic arrives. A timeout or an
    // error just starts the next pass.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    if (fds[0].revents & POLLIN) waker().drain();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || from.sin6_family != AF_INET6) continue;
      // For i = 6, (6 - 1) / 3 = 1 and (6 - 1) % 3 = 2: the data socket of the second device.
      const std::size_t nic = (i - 1) / 3;
      const std::size_t kind = (i - 1) % 3;  // 0 multicast, 1 unicast discovery, 2 data
      if (kind == 2) {
        on_data(nic, Bytes(buf.begin(), buf.begin() + n), from);
      } else {
        // Copies at most 1024 bytes, as discovery reads no further than the 32-byte token.
        on_discovery(nic, Bytes(buf.begin(), buf.begin() + std::min<ssize_t>(n, 1024)), from);
      }
    }
  }
}

}  // namespace rns
