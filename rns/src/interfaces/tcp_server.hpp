// TCP server interface: listens, and turns each accepted connection into its own HDLC-framed
// sub-interface (a TCPClientInterface that never reconnects). The server itself transmits nothing.
#pragma once

#include "interfaces/io.hpp"
#include "interfaces/tcp_client.hpp"
#include "interfaces/threaded.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rns {

struct TcpServerSettings {
  InterfaceSettings common;
  std::string listen_ip = "0.0.0.0";
  std::uint16_t listen_port = 0;
  std::string device;        // if set: listen on this OS interface's address instead of listen_ip
  bool prefer_ipv6 = false;  // with device: take its IPv6 address when it has one
  bool i2p_tunneled = false;
};

class TCPServerInterface final : public ThreadedInterface {
 public:
  explicit TCPServerInterface(TcpServerSettings settings);
  ~TCPServerInterface() override;

  std::string_view type() const override { return "TCPServerInterface"; }
  // The server itself sends nothing; its clients do.
  bool send(ByteView) override { return false; }

  // The port actually bound (useful with listen_port 0).
  std::uint16_t bound_port() const { return bound_port_.load(); }
  // The clients currently connected.
  std::vector<std::shared_ptr<TCPClientInterface>> clients() const;

 private:
  // Binds and listens (throws std::runtime_error when it cannot); the thread accepts.
  void open() override;
  void run() override;
  // Stops the clients too.
  void close() override;
  void prune_finished();

  TcpServerSettings cfg_;
  io::Fd listen_;
  std::atomic<std::uint16_t> bound_port_{0};
  mutable Mutex clients_mu_;
  std::vector<std::shared_ptr<TCPClientInterface>> clients_ GUARDED_BY(clients_mu_);
};

// The address of an OS interface by name (IPv4, or IPv6 when prefer_ipv6 and it has one; link-local
// IPv6 addresses carry their %scope). Empty when the interface or address does not exist.
std::string device_address(const std::string& device, bool prefer_ipv6);

}  // namespace rns
