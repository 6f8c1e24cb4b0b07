// Links: encrypted, bidirectional channels to a SINGLE destination (initiator and responder),
// their handshake, keepalives and teardown, requests and responses over them, and the narrow
// view of a link that resource transfers work against.
#pragma once

#include "rns/bytes.hpp"
#include "rns/crypto.hpp"
#include "rns/destination.hpp"
#include "rns/identity.hpp"
#include "rns/packet.hpp"
#include "rns/request.hpp"
#include "rns/thread_annotations.hpp"
#include "rns/transport.hpp"
#include "rns/value.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rns {

enum class LinkStatus : std::uint8_t { Pending = 0, Handshake = 1, Active = 2, Stale = 3, Closed = 4 };
enum class TeardownReason : std::uint8_t { None = 0, Timeout = 1, InitiatorClosed = 2, DestinationClosed = 3 };

inline constexpr std::uint8_t kLinkModeAes256Cbc = 1;
inline constexpr std::size_t kLinkRequestSize = 64;      // without signalling bytes
inline constexpr std::size_t kSignallingSize = 3;
inline constexpr std::size_t kLinkProofSize = 96;        // without signalling bytes

// Largest plaintext in one encrypted link packet for a link MTU (431 at 500, 8111 at 8192).
constexpr std::size_t link_mdu(std::size_t mtu) { return (mtu - 1 - kHeaderMinSize - 48) / 16 * 16 - 1; }
// Payload bytes per resource part for a link MTU (464 at 500, 8156 at 8192).
constexpr std::size_t resource_sdu(std::size_t mtu) { return mtu - 36; }

// The three signalling bytes: mode in bits 23-21, MTU in bits 20-0.
Bytes signalling_bytes(std::size_t mtu, std::uint8_t mode = kLinkModeAes256Cbc);
struct Signalling {
  std::size_t mtu = kMtu;
  std::uint8_t mode = kLinkModeAes256Cbc;
};
// nullopt unless exactly 3 bytes.
std::optional<Signalling> parse_signalling(ByteView bytes);
// Link id of a link request packet: truncated hash of its hashable part without signalling bytes.
Bytes link_id_of(const Packet& link_request);

// ---------------------------------------------------------------------------------------------
// Resources on a link. The resource layer (rns/resource.hpp) implements ResourceLayer; the link
// creates one per established link through the installed factory and forwards every RESOURCE_*
// and CACHE_REQUEST packet to it. The link calls into the layer without holding its own lock,
// so the layer may call back into the ResourceLink from inside any of these calls.

enum class ResourceKind : std::uint8_t { Plain, Request, Response };

// What a link offers a resource transfer. Every member is thread-safe.
class ResourceLink {
 public:
  virtual ~ResourceLink() = default;
  virtual const Bytes& link_id() const = 0;
  virtual bool is_initiator() const = 0;
  virtual std::size_t mtu() const = 0;   // link MTU; every link packet is at most this long
  virtual std::size_t mdu() const = 0;   // link_mdu(mtu())
  virtual double rtt() const = 0;        // seconds
  virtual LinkStatus status() const = 0;
  // The link token (fresh IV each time), and its checked decryption (nullopt: does not verify).
  virtual Bytes encrypt(ByteView plaintext) const = 0;
  virtual std::optional<Bytes> decrypt(ByteView token) const = 0;
  // Sends a DATA packet on the link with this context. The payload is encrypted with the link
  // token except for RESOURCE and CACHE_REQUEST, whose payload goes as given. Returns the packet
  // as sent (for its hash), or nullopt when the link is closed or nothing took it.
  virtual std::optional<Packet> send_packet(std::uint8_t context, ByteView payload) = 0;
  // Sends an unencrypted PROOF packet on the link (RESOURCE_PRF).
  virtual std::optional<Packet> send_proof_packet(std::uint8_t context, ByteView payload) = 0;
  // Whether an incoming response resource for this request id is wanted; the requester's size
  // cap (in advertised data size) comes back too. nullopt: no such outstanding request.
  virtual std::optional<std::size_t> expects_response(ByteView request_id) = 0;
  // Whether an incoming request resource of this advertised data size is accepted (responder
  // with request handlers, size within its cap).
  virtual bool accepts_request(std::size_t data_size) = 0;
  // Progress of an incoming response.
  virtual void response_progress(ByteView request_id, const TransferProgress& progress) = 0;
  // A complete incoming resource (kind Request/Response carry the request id; Plain has none):
  // the data after decryption and decompression.
  virtual void resource_received(ResourceKind kind, std::optional<Bytes> request_id, Bytes data) = 0;
  // An incoming or outgoing request/response resource failed or was cancelled.
  virtual void resource_failed(ResourceKind kind, std::optional<Bytes> request_id) = 0;
  // Ends the link (for the layer's fatal errors, e.g. a decompression bomb).
  virtual void teardown() = 0;
};

struct ResourceSendOptions {
  ResourceKind kind = ResourceKind::Plain;
  std::optional<Bytes> request_id;           // for Request and Response
  bool auto_compress = true;
  std::optional<std::size_t> compress_limit;  // compress only data up to this size
};

// One per link, made by the factory once the link is ACTIVE.
class ResourceLayer {
 public:
  virtual ~ResourceLayer() = default;
  // A RESOURCE_* or CACHE_REQUEST packet on this link. `payload` is already decrypted for the
  // encrypted contexts (ADV, REQ, HMU, ICL, RCL) and raw for RESOURCE, RESOURCE_PRF and
  // CACHE_REQUEST. Never throws.
  virtual void on_packet(std::uint8_t context, const Bytes& payload, const Packet& packet) = 0;
  // Sends data as a resource; `done` is called once, with true when the receiver proved it.
  virtual void send(Bytes data, const ResourceSendOptions& options, std::function<void(bool delivered)> done) = 0;
  // Called about every 100 ms while the link lives: retries and time-outs.
  virtual void tick(std::chrono::steady_clock::time_point now) = 0;
  // The link closed: cancel every transfer. No calls follow.
  virtual void close() = 0;
};

using ResourceLayerFactory = std::function<std::unique_ptr<ResourceLayer>(ResourceLink& link)>;
// Installs the factory every link uses from then on (none: resource packets are ignored and
// oversized requests/responses fail).
void set_resource_layer_factory(ResourceLayerFactory factory);

// ---------------------------------------------------------------------------------------------

class Link;
class LinkListener;

struct LinkCallbacks {
  std::function<void(Link&)> established;
  std::function<void(Link&, TeardownReason)> closed;
  std::function<void(Link&, const Bytes& plaintext)> packet;      // context NONE data
  std::function<void(Link&, const Identity&)> remote_identified;  // responder: after LINKIDENTIFY
};

struct LinkOptions {
  // MTU signalled in the link request; capped by the interface the path goes through.
  std::size_t mtu = kMtu;
  // Overrides the establishment time-out (default: first-hop + 6 s per hop).
  std::optional<std::chrono::steady_clock::duration> establishment_timeout;
};

// Timers of a link, exposed for tests of the keepalive/stale logic.
struct LinkTimers {
  std::chrono::steady_clock::duration keepalive;
  std::chrono::steady_clock::duration stale_time;
};
// K = clamp(rtt × 360 / 1.75, 5 s, 360 s); stale after 2 K.
LinkTimers link_timers(double rtt_seconds);

class LinkManager;

// One link. Thread-safe: mutex_ guards the mutable state; callbacks run without it held.
class Link final : public ResourceLink, public std::enable_shared_from_this<Link> {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a link to an OUT SINGLE destination whose identity is known. Sends the link request
  // at once (state PENDING). Throws std::invalid_argument for an unusable destination. On a
  // stopped transport the link comes back CLOSED. Stopping the transport closes every link on
  // it; a link kept after that (even past the transport's destruction) stays CLOSED and its
  // sends fail.
  static std::shared_ptr<Link> open(Transport& transport, const Destination& destination, LinkCallbacks callbacks = {},
                                    LinkOptions options = {});
  // Starts accepting links to an IN SINGLE destination registered with the transport. Links are
  // accepted while the returned listener lives.
  static std::shared_ptr<LinkListener> listen(Transport& transport, std::shared_ptr<const Destination> destination,
                                              LinkCallbacks callbacks = {});

  ~Link() override;

  // ResourceLink
  const Bytes& link_id() const override { return link_id_; }
  bool is_initiator() const override { return initiator_; }
  std::size_t mtu() const override;
  std::size_t mdu() const override;
  double rtt() const override;
  LinkStatus status() const override;
  Bytes encrypt(ByteView plaintext) const override;
  std::optional<Bytes> decrypt(ByteView token) const override;
  std::optional<Packet> send_packet(std::uint8_t context, ByteView payload) override;
  std::optional<Packet> send_proof_packet(std::uint8_t context, ByteView payload) override;
  std::optional<std::size_t> expects_response(ByteView request_id) override;
  bool accepts_request(std::size_t data_size) override;
  void response_progress(ByteView request_id, const TransferProgress& progress) override;
  void resource_received(ResourceKind kind, std::optional<Bytes> request_id, Bytes data) override;
  void resource_failed(ResourceKind kind, std::optional<Bytes> request_id) override;
  // Sends LINKCLOSE (unless still PENDING) and closes the link. Idempotent.
  void teardown() override;

  TeardownReason teardown_reason() const;
  // Waits until the link is ACTIVE (true) or CLOSED / the time passes (false).
  bool await_established(Clock::duration timeout) const;
  // Sends application data (context NONE, at most mdu() bytes). False when not ACTIVE/STALE.
  bool send(ByteView plaintext);
  // Initiator: reveals an identity to the responder (LINKIDENTIFY).
  bool identify(const Identity& identity);
  // Responder: the identity the initiator revealed, if any.
  std::optional<Identity> remote_identity() const;

  // Sends a request for `path` with `data`; packs as a single packet when it fits, else as a
  // resource. The receipt fails after `timeout` (default RTT × 6 + 11.25 s) in any state.
  // Throws std::logic_error when the link is not ACTIVE.
  std::shared_ptr<RequestReceipt> request(const std::string& path, const Value& data = Value(),
                                          RequestCallbacks callbacks = {},
                                          std::optional<Clock::duration> timeout = std::nullopt);

  // Runs the link's timers (establishment time-out, keepalive, stale, request deadlines) as of
  // `now`. The transport's link manager calls it about every 100 ms; tests may call it with
  // a later time.
  void tick(Clock::time_point now);

 private:
  friend class LinkManager;
  friend class LinkListener;
  struct Private;
  Link();
  static void accept(LinkManager& manager, const std::shared_ptr<LinkListener>& listener, const Packet& p,
                     Interface& from);
  void receive(const Packet& p);
  void touch(Clock::time_point now);
  void on_proof(const Packet& p, Clock::time_point now);
  void on_rtt(const Packet& p, Clock::time_point now);
  // HANDSHAKE -> ACTIVE with the resource layer installed first; then the established callback.
  void activate(Clock::time_point now);
  void close(TeardownReason reason, bool notify_peer);
  void handle_request(const Bytes& request_id, const Bytes& packed);
  // Responder: true when this request was seen before (its response, if one packet, goes again);
  // otherwise remembers it and returns false.
  bool answer_again(const Bytes& request_id);
  // Sends through the transport while it runs; false once it stopped.
  bool transmit(const Packet& packet, std::size_t max_size);
  // Calls into the resource layer while the link is open, with close() held off for the whole
  // call; false (nothing called) without a layer or once the link closed.
  bool with_resource_layer(const std::function<void(ResourceLayer&)>& call);
  std::unique_ptr<Private> p_;  // p_->mutex guards the state inside
  Bytes link_id_;
  bool initiator_;
};

// Accepts links on one inbound destination and answers requests on them.
class LinkListener {
 public:
  ~LinkListener();
  const Destination& destination() const { return *destination_; }
  // Registers (or replaces) the handler for a path. Throws std::invalid_argument for an empty
  // path or a missing response generator.
  void register_request_handler(RequestHandler handler);
  void deregister_request_handler(const std::string& path);
  // Requests larger than this (plaintext bytes) are ignored. Default 1 MiB.
  void set_max_request_size(std::size_t bytes);
  // The links currently accepted on this destination.
  std::vector<std::shared_ptr<Link>> links() const;

 private:
  friend class Link;
  friend class LinkManager;
  LinkListener() = default;
  std::shared_ptr<const Destination> destination_;
  LinkCallbacks callbacks_;
  std::weak_ptr<LinkManager> manager_;
  mutable Mutex mutex_;
  std::vector<RequestHandler> handlers_ GUARDED_BY(mutex_);
  std::size_t max_request_size_ GUARDED_BY(mutex_) = 1 << 20;
};

}  // namespace rns
