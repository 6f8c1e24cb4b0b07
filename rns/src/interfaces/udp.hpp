// UDP interface (IPv4): every datagram received on the listen address is one packet; every packet
// is sent as one datagram to the forward address, broadcast permitted. No framing, no peers.
#pragma once

#include "interfaces/io.hpp"
#include "interfaces/threaded.hpp"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace rns {

struct UdpSettings {
  InterfaceSettings common;
  std::string listen_ip = "0.0.0.0";
  std::uint16_t listen_port = 0;
  std::string forward_ip = "255.255.255.255";
  std::uint16_t forward_port = 0;
  std::string device;  // if set: this OS interface's IPv4 broadcast address is both listen and forward address
};

class UDPInterface final : public ThreadedInterface {
 public:
  static constexpr std::size_t DEFAULT_HW_MTU = 1064;

  explicit UDPInterface(UdpSettings settings);
  ~UDPInterface() override;

  std::string_view type() const override { return "UDPInterface"; }
  bool send(ByteView packet) override;

  std::uint16_t bound_port() const { return bound_port_.load(); }

 private:
  // Binds the listen address (throws std::runtime_error when it cannot); the thread reads from it.
  void open() override;
  void run() override;
  void close() override;

  UdpSettings cfg_;
  io::Fd sock_;
  sockaddr_in forward_{};
  std::atomic<std::uint16_t> bound_port_{0};
};

// The IPv4 broadcast address of an OS interface, or empty.
std::string device_broadcast_address(const std::string& device);

}  // namespace rns
