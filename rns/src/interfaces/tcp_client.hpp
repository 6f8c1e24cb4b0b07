// TCP client interface: one byte stream framed with HDLC (or KISS), reconnecting every 5 s when
// the connection drops. Also used for each connection a TCP server accepts (which never reconnects).
#pragma once

#include "interfaces/framing.hpp"
#include "interfaces/io.hpp"
#include "interfaces/threaded.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rns {

struct TcpClientSettings {
  InterfaceSettings common;
  std::string target_host;
  std::uint16_t target_port = 0;
  bool kiss_framing = false;
  bool i2p_tunneled = false;                 // longer keepalive timings
  std::optional<int> max_reconnect_tries;    // unset: unlimited
};

class TCPClientInterface final : public ThreadedInterface {
 public:
  static constexpr std::size_t DEFAULT_HW_MTU = 8192;
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{5};
  static constexpr std::chrono::seconds RECONNECT_WAIT{5};
  // Frames waiting to be written beyond this are refused.
  static constexpr std::size_t MAX_QUEUED_BYTES = 4 * 1024 * 1024;

  explicit TCPClientInterface(TcpClientSettings settings);
  // Wraps a connection accepted by a server; it never reconnects and detaches when the peer leaves.
  TCPClientInterface(InterfaceSettings settings, int connected_fd, Interface* parent, std::string peer);
  ~TCPClientInterface() override;

  std::string_view type() const override { return "TCPClientInterface"; }
  // Queues a frame while online, and also while the first connection attempt is under way.
  bool send(ByteView packet) override;

  // True once the interface's thread has ended for good (peer left without reconnect, tries used up).
  bool finished() const { return finished_.load(); }
  const std::string& peer() const { return peer_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Name lookup, then a connect bounded by CONNECT_TIMEOUT; stop() cuts either short.
  bool connect_once();
  // Polls fd for events until they come (its revents), the deadline passes or stop() is called (0).
  short wait_for(int fd, short events, std::optional<Clock::time_point> deadline);
  void configure_socket(int fd) const;
  // Every connection attempt (name lookup, then a connect bounded by CONNECT_TIMEOUT) runs on the
  // interface's thread, the first one at once; start() returns without waiting for it.
  void open() override;
  void run() override;
  void serve();  // moves bytes until the connection fails or stop() is called
  std::unique_ptr<framing::Deframer> make_deframer() const;

  TcpClientSettings cfg_;
  bool reconnects_;
  std::string peer_;
  io::Fd sock_;           // touched only by open() before the thread runs, then by the thread
  std::atomic<bool> finished_{false};
  Mutex out_mu_;
  Bytes out_ GUARDED_BY(out_mu_);  // framed bytes waiting to be written
  std::size_t out_pos_ GUARDED_BY(out_mu_) = 0;
  // From start() until the first connection attempt ends: send() queues frames for that
  // connection, so what is sent right after start-up (an announce, a path request) goes out once
  // it is up, and is dropped if it does not come.
  bool first_attempt_ GUARDED_BY(out_mu_) = false;
};

}  // namespace rns
