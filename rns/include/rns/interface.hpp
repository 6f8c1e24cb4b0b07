// The interface contract between the stack and its links to the world (TCP, UDP, AutoInterface):
// an interface takes whole packets to send, frames them as its medium needs, and hands every whole
// packet it receives to its owner. Each interface does its I/O on its own thread(s).
#pragma once

#include "rns/bytes.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rns {

namespace ifac {
class AccessCode;
}

// How the stack treats an interface (path expiry, where locally originated announces go).
enum class InterfaceMode { Full, AccessPoint, PointToPoint, Roaming, Boundary, Gateway };

// Parses a mode name as written in a configuration file ("full", "ap", "ptp", ...). "gateway"/"gw"
// are accepted only from the `mode` key (from_mode_key); unknown names give nullopt.
std::optional<InterfaceMode> parse_interface_mode(std::string_view text, bool from_mode_key = true);
std::string_view to_string(InterfaceMode mode);

// Settings every interface has; concrete interfaces add their own.
struct InterfaceSettings {
  std::string name;                  // display name, unique among the configured interfaces
  InterfaceMode mode = InterfaceMode::Full;
  std::uint64_t bitrate = 10'000'000;
  std::size_t hw_mtu = 0;            // 0: the interface type's default
  bool outgoing = true;              // false: receive-only, send() refuses
  std::size_t ifac_size = 16;        // bytes of access code a frame carries (or may carry)
  // Interface access codes: frames are signed and masked with a key derived from these; empty
  // values count as absent, and with both absent frames carry no code.
  std::string network_name;
  std::string passphrase;
};

// A snapshot of an interface's traffic counters.
struct InterfaceCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
};

class Interface {
 public:
  // Called on the interface's own thread with each whole received packet and the interface (or
  // sub-interface) it came in on. Must not block for long.
  using PacketHandler = std::function<void(const Bytes& packet, Interface& from)>;
  // A sub-interface appeared (a client accepted by a TCP server, a peer found by AutoInterface). It
  // already shares the parent's handlers and is started; the owner keeps it to send through it.
  using SpawnHandler = std::function<void(const std::shared_ptr<Interface>& child)>;
  // An interface went away for good (a server's client hung up, a peer timed out, reconnect tries
  // ran out). Called last on its thread; the owner may drop its reference inside the call.
  using DetachHandler = std::function<void(Interface& gone)>;

  struct Handlers {
    PacketHandler on_packet;
    SpawnHandler on_spawn;
    DetachHandler on_detach;
  };

  virtual ~Interface() = default;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // The configuration type name, e.g. "TCPClientInterface".
  virtual std::string_view type() const = 0;

  // Set before start(); read-only afterwards.
  void set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }
  const Handlers& handlers() const { return handlers_; }

  // Brings the interface up. Failure to bind a listening socket throws std::runtime_error; a
  // client that cannot reach its peer stays offline and keeps trying in the background.
  virtual void start() = 0;
  // Stops all I/O and joins the interface's threads (and those of its sub-interfaces). Idempotent.
  // Called inside one of the interface's own handlers, it only asks its thread to end; a later
  // call from elsewhere (or the destructor) joins it.
  virtual void stop() = 0;

  // Queues one whole packet for transmission and returns at once. False when it was not taken:
  // offline, receive-only, no peer, or the send queue is full.
  virtual bool send(ByteView packet) = 0;
  // The stack's way to send: adds the interface access code when one is configured, then send().
  bool transmit(ByteView packet);
  bool has_access_code() const { return access_code_ != nullptr; }

  const std::string& name() const { return settings_.name; }
  InterfaceMode mode() const { return settings_.mode; }
  std::uint64_t bitrate() const { return settings_.bitrate; }
  std::size_t hw_mtu() const { return settings_.hw_mtu; }
  bool outgoing() const { return settings_.outgoing; }
  const InterfaceSettings& settings() const { return settings_; }
  bool online() const { return online_.load(); }
  // The interface that spawned this one, or nullptr.
  Interface* parent() const { return parent_; }
  InterfaceCounters counters() const;

 protected:
  Interface(InterfaceSettings settings, std::size_t default_hw_mtu, Interface* parent = nullptr);

  void set_online(bool online) { online_.store(online); }
  // Counts and hands a received frame to the owner, after checking and removing its access code
  // when one is configured. Frames whose code is bad or missing, and frames that carry a code on
  // an interface without one, are dropped.
  void deliver(const Bytes& frame);
  void count_tx(std::size_t bytes);
  // Calls on_detach through a copy, so the owner may destroy this interface inside the call.
  void announce_detach();

  InterfaceSettings settings_;

 private:
  Handlers handlers_;
  Interface* parent_;
  std::shared_ptr<const ifac::AccessCode> access_code_;  // set in the constructor, then read-only
  std::atomic<bool> online_{false};
  std::atomic<std::uint64_t> rx_bytes_{0}, tx_bytes_{0}, rx_packets_{0}, tx_packets_{0};
};

}  // namespace rns
