// AutoInterface: finds peers on the local links by multicasting a discovery token over IPv6
// link-local addresses, and exchanges packets with each peer as one UDP datagram per packet. Each
// peer is its own sub-interface towards the stack.
#pragma once

#include "interfaces/io.hpp"
#include "interfaces/threaded.hpp"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rns {

struct AutoSettings {
  InterfaceSettings common;
  std::string group_id = "reticulum";
  std::string discovery_scope = "link";             // link, admin, site, organisation, global
  std::string multicast_address_type = "temporary";  // temporary or permanent
  std::uint16_t discovery_port = 29716;              // unicast discovery uses discovery_port + 1
  std::uint16_t data_port = 42671;
  std::vector<std::string> devices;          // if not empty: only these OS interfaces
  std::vector<std::string> ignored_devices;  // never these
};

// The multicast group for a group id, e.g. "ff12:0:d70b:fb1c:16e4:5e39:485e:31e1". Throws
// std::invalid_argument for an unknown scope or address type.
std::string auto_multicast_address(const std::string& group_id, const std::string& scope = "link",
                                   const std::string& address_type = "temporary");
// SHA-256(group id ‖ address text): what a node multicasts, and what it expects from a sender.
Bytes auto_discovery_token(const std::string& group_id, const std::string& address_text);

class AutoInterface;

// One discovered peer: sends to the peer's link-local address on the data port.
class AutoPeerInterface final : public Interface {
 public:
  AutoPeerInterface(InterfaceSettings settings, AutoInterface* parent, int data_fd, const sockaddr_in6& address);
  std::string_view type() const override { return "AutoInterfacePeer"; }
  void start() override { set_online(true); }
  void stop() override { set_online(false); }
  bool send(ByteView packet) override;
  const sockaddr_in6& address() const { return address_; }

 private:
  friend class AutoInterface;
  void receive(const Bytes& packet) { deliver(packet); }
  void gone() { set_online(false); announce_detach(); }
  int data_fd_;  // owned by the parent, which outlives its started peers
  sockaddr_in6 address_;
};

class AutoInterface final : public ThreadedInterface {
 public:
  static constexpr std::size_t HW_MTU = 1196;
  static constexpr std::chrono::milliseconds ANNOUNCE_INTERVAL{1600};
  static constexpr std::chrono::milliseconds REVERSE_PEERING_INTERVAL{5200};
  static constexpr std::chrono::milliseconds HOUSEKEEPING_INTERVAL{4000};
  static constexpr std::chrono::milliseconds PEER_TIMEOUT{22000};
  static constexpr std::chrono::milliseconds PEERING_WAIT{1920};
  static constexpr std::chrono::milliseconds DEDUP_WINDOW{750};
  static constexpr std::size_t DEDUP_ENTRIES = 48;

  explicit AutoInterface(AutoSettings settings);
  ~AutoInterface() override;

  std::string_view type() const override { return "AutoInterface"; }
  // Sends to every current peer.
  bool send(ByteView packet) override;

  // Names of the OS interfaces adopted at start.
  std::vector<std::string> adopted_devices() const;
  std::vector<std::shared_ptr<AutoPeerInterface>> peers() const;

 private:
  struct Nic {
    std::string name;
    unsigned index = 0;
    in6_addr address{};
    std::string address_text;
    io::Fd multicast;   // discovery group, discovery_port
    io::Fd unicast;     // own address, discovery_port + 1
    io::Fd data;        // own address, data_port
  };
  struct Peer {
    std::size_t nic = 0;
    std::chrono::steady_clock::time_point last_heard;
    std::chrono::steady_clock::time_point last_outbound;
    std::shared_ptr<AutoPeerInterface> iface;
  };

  // Adopts the usable OS interfaces and opens their sockets (none usable: stays without
  // connectivity); the thread runs discovery and reception.
  void open() override;
  void run() override;
  // Stops the peers too.
  void close() override;
  void send_discovery(std::chrono::steady_clock::time_point now);
  void reverse_peering(std::chrono::steady_clock::time_point now);
  void housekeeping(std::chrono::steady_clock::time_point now);
  void on_discovery(std::size_t nic, const Bytes& datagram, const sockaddr_in6& from);
  void on_data(std::size_t nic, Bytes&& datagram, const sockaddr_in6& from);
  bool is_duplicate(const Bytes& datagram, std::chrono::steady_clock::time_point now);

  AutoSettings cfg_;
  std::string group_text_;
  in6_addr group_{};
  std::vector<Nic> nics_;  // fixed after start()
  mutable Mutex peers_mu_;
  std::map<std::string, Peer> peers_ GUARDED_BY(peers_mu_);  // by address text
  std::deque<std::pair<Bytes, std::chrono::steady_clock::time_point>> recent_;  // I/O thread only
};

}  // namespace rns
