// Leaf transport: takes whole packets from every interface, filters and dispatches them, learns
// paths and identities from announces, answers path requests for our own destinations, and
// decides how each outgoing packet leaves (broadcast, direct, or through the next transport node).
#pragma once

#include "rns/announce.hpp"
#include "rns/bytes.hpp"
#include "rns/destination.hpp"
#include "rns/identity.hpp"
#include "rns/interface.hpp"
#include "rns/packet.hpp"
#include "rns/thread_annotations.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rns {

// One path table row: how to reach a destination.
struct PathEntry {
  using Clock = std::chrono::steady_clock;
  enum class State { Unknown, Unresponsive, Responsive };
  static constexpr std::size_t kMaxRandomBlobs = 64;

  Clock::time_point timestamp;          // written, or last used for sending through transport
  Bytes next_hop;                       // transport id, or the destination hash for a neighbour
  unsigned hops = 0;                    // after the receiver's increment: 1 = direct neighbour
  Clock::time_point expires;
  std::deque<Bytes> random_blobs;       // random hashes of announces seen, newest last
  std::weak_ptr<Interface> interface;   // where the announce came in
  Bytes announce_packet_hash;
  State state = State::Unknown;

  bool through_transport() const { return hops > 1 && next_hop.size() == kDestinationHashLength; }
  // The latest emission time among the stored random blobs.
  std::uint64_t latest_emission() const;
  bool has_blob(ByteView random_blob) const;
};

// The lifetime of a path learned on an interface of the given mode (7 days; AP 1 day; roaming 6 h).
std::chrono::seconds path_lifetime(InterfaceMode mode);

// Sending a packet again when its answer does not come. A resent packet is the same bytes (or,
// for a path request, the same question with a new tag), so a receiver that got the first copy
// drops the second by its packet hash. The round trip of an exchange of `bytes` bytes in all
// (both directions) over `hops` hops of interfaces at `bitrate` bit/s, in seconds; on fast
// interfaces this is close to zero.
double estimated_round_trip(std::uint64_t bitrate, unsigned hops, std::size_t bytes);
// How long to wait before sending again, for a round trip (measured or estimated) of `rtt`
// seconds, after `resends` earlier resends: twice the round trip and one second of slack,
// doubling with each resend up to 32 times that.
std::chrono::steady_clock::duration resend_interval(double rtt, unsigned resends);

// The path table of a leaf. Not thread-safe by itself: Transport guards it with its lock.
class PathTable {
 public:
  using Clock = PathEntry::Clock;

  // Whether an announce (after validation) with this hop count and random blob should (re)write
  // the entry for the destination, by the rules for a leaf.
  bool should_update(ByteView destination, unsigned hops, ByteView random_blob, Clock::time_point now) const;
  // Writes the entry, keeping the random blobs seen before (at most 64, newest last).
  void update(ByteView destination, PathEntry entry);

  const PathEntry* find(ByteView destination) const;
  PathEntry* find(ByteView destination);
  bool remove(ByteView destination);
  // Marks the path for removal at the next cleanup (timestamp set to zero).
  void expire(ByteView destination);
  // Drops the paths learned on an interface that went away; returns how many went.
  std::size_t remove_interface(const Interface* gone);
  // Drops entries past their lifetime or whose interface is gone; returns how many went.
  std::size_t cull(Clock::time_point now);
  // Drops the least recently written or used paths, except those `keep` names, until at most
  // `target` remain (or only kept ones); returns how many went.
  std::size_t shrink(std::size_t target, const std::function<bool(const Bytes& destination)>& keep);
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<Bytes, PathEntry> entries_;
};

// How an outgoing packet leaves, as the outbound decision gives it.
struct OutboundPlan {
  enum class Route { Broadcast, Direct, Transport };
  Route route = Route::Broadcast;
  Bytes wire;                           // the bytes to send
  std::shared_ptr<Interface> interface;  // the only interface to use; null: every outgoing one
};

// The outbound decision for a packed packet: announces and PLAIN/GROUP packets are broadcast;
// with a path of more than one hop through a transport node the packet is rewritten as HEADER_2
// to the next hop and sent on the path's interface; a neighbour gets the packet unchanged on the
// path's interface; without a path (or with its interface gone) it is broadcast. `path` may be null.
OutboundPlan plan_outbound(const Packet& packet, ByteView wire, const PathEntry* path);

// Transport for a leaf (enable_transport = False). Thread-safe: mutex_ guards every table below;
// callbacks run without it held, on the thread of the interface that received the packet.
class Transport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPathRequestTimeout{15};
  static constexpr std::chrono::seconds kPathRequestLifetime{120};
  static constexpr std::size_t kMaxPathRequestTags = 32'000;
  // Announces cost their sender nothing: past this many paths, the least recently written or
  // used quarter goes (never a path to a destination pinned in the identity store).
  static constexpr std::size_t kMaxPaths = 8'192;

  // A packet for one of our destinations: the plaintext (decrypted for SINGLE), the packet as
  // received (hops incremented) and the interface it came in on.
  using PacketCallback = std::function<void(const Bytes& plaintext, const Packet& packet, Interface& from)>;
  // A valid announce that (re)wrote a path: the announce and its hop count.
  using AnnounceCallback = std::function<void(const ValidatedAnnounce& announce, unsigned hops)>;
  // Link-layer traffic (link requests for our destinations, packets to links, link proofs).
  using LinkPacketCallback = std::function<void(const Packet& packet, Interface& from)>;
  // A sent packet was proved delivered: its full packet hash.
  using DeliveryCallback = std::function<void(const Bytes& packet_hash)>;

  struct AnnounceHandler {
    std::optional<std::string> aspect_filter;  // full name ("app.aspect"); unset: every announce
    bool receive_path_responses = false;
    AnnounceCallback callback;
  };

  // The identity store receives identities from valid announces; the transport identity's hash
  // is this node's transport id.
  Transport(std::shared_ptr<IdentityStore> identities, Identity transport_identity = Identity::generate(),
            bool use_implicit_proof = true);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Bytes& transport_id() const { return transport_identity_.hash(); }
  IdentityStore& identities() { return *identities_; }

  // Takes an interface (sets its handlers; does not start it). Sub-interfaces it spawns are taken
  // automatically and dropped when they detach.
  void add_interface(std::shared_ptr<Interface> interface);
  std::vector<std::shared_ptr<Interface>> interfaces() const;
  // Starts the maintenance thread (path and table cleanup). Idempotent.
  void start();
  // Stops maintenance and every interface, and drops them. Idempotent.
  void stop();
  // Runs `hook` once when stop() begins: after the receive path is shut, before the interfaces
  // stop, without the lock held, so what is built on the transport (links) can end cleanly and
  // let go of it. False, and the hook is not kept, when the transport is stopping already.
  bool add_stop_hook(std::function<void()> hook);
  bool stopped() const;

  // Entry point of every received frame (the interfaces' receive callback).
  void receive(const Bytes& raw, Interface& from);

  // Our inbound destinations. Packets to them reach the callback; path requests for them are
  // answered with an announce carrying the app data of their last announce.
  void register_destination(std::shared_ptr<const Destination> destination, PacketCallback callback = {});
  void deregister_destination(ByteView destination_hash);
  bool is_local(ByteView destination_hash) const;
  // Announces a registered SINGLE IN destination on every outgoing interface (except access points).
  // Throws DestinationError when the destination is not registered here or cannot be announced.
  void announce(ByteView destination_hash, std::optional<Bytes> app_data = std::nullopt);

  int add_announce_handler(AnnounceHandler handler);
  void remove_announce_handler(int id);
  void set_link_packet_callback(LinkPacketCallback callback);

  bool has_path(ByteView destination_hash) const;
  std::size_t path_count() const;
  std::optional<unsigned> hops_to(ByteView destination_hash) const;
  std::optional<PathEntry> path(ByteView destination_hash) const;
  void expire_path(ByteView destination_hash);
  // Sends a path request on every outgoing interface (or only on `on`).
  void request_path(ByteView destination_hash, const std::shared_ptr<Interface>& on = nullptr);
  // Waits until a path to the destination is known or the time-out passes. While a path request
  // of ours for it is pending, the request is sent again (with a new tag) on a schedule that
  // follows the slowest online interface, and at once when the last one reached no interface
  // and one is online now: a request made before the interfaces came up is not lost.
  bool await_path(ByteView destination_hash, Clock::duration timeout);
  // When a path request for the destination was last sent by us, within the last 120 s.
  std::optional<Clock::time_point> path_requested_at(ByteView destination_hash) const;

  // Sends a packet by the outbound decision; `attached` restricts it to one interface. Returns
  // whether at least one interface took it. Throws PacketError for a packet that cannot be packed
  // or is longer than `max_size` (the base MTU; a link's packets may use the link MTU).
  bool send(const Packet& packet, const std::shared_ptr<Interface>& attached = nullptr, std::size_t max_size = kMtu);
  // Encrypts plaintext to an OUT destination (SINGLE: to its identity, or to the newest ratchet it
  // announced) and sends it as DATA. When the packet wants a receipt and on_delivered is given,
  // a matching proof later calls it. Returns the packet hash, or nullopt when nothing took it.
  std::optional<Bytes> send_data(const Destination& destination, ByteView plaintext,
                                 std::uint8_t context = context::NONE, DeliveryCallback on_delivered = {});

  bool seen(ByteView packet_hash) const { return hashlist_.contains(packet_hash); }

  // Drops expired paths, path-request records and timed-out receipts (the maintenance thread
  // calls it every 5 s).
  void clean(Clock::time_point now = Clock::now());

 private:
  struct Local {
    std::shared_ptr<const Destination> destination;
    PacketCallback callback;
    std::optional<Bytes> app_data;
  };
  struct Receipt {
    std::unique_ptr<PacketReceipt> receipt;
    DeliveryCallback callback;
  };

  bool filter(const Packet& packet) const;
  void on_announce(const Packet& packet, const std::shared_ptr<Interface>& from);
  void on_data(const Packet& packet, Interface& from, const std::shared_ptr<Interface>& from_ptr);
  void on_path_request(const Packet& packet, const std::shared_ptr<Interface>& from);
  void on_proof(const Packet& packet, Interface& from);
  void on_spawn(const std::shared_ptr<Interface>& child);
  void on_detach(Interface& gone);
  std::shared_ptr<Interface> find_interface(const Interface& raw) const REQUIRES(mutex_);
  bool transmit(const OutboundPlan& plan, bool announce);
  void run_jobs();

  std::shared_ptr<IdentityStore> identities_;
  Identity transport_identity_;
  bool use_implicit_proof_;
  PacketHashList hashlist_;  // has its own lock

  mutable Mutex mutex_;
  CondVar changed_;  // paths learned; stop requested
  std::vector<std::shared_ptr<Interface>> interfaces_ GUARDED_BY(mutex_);
  PathTable paths_ GUARDED_BY(mutex_);
  std::map<Bytes, Local> locals_ GUARDED_BY(mutex_);
  std::map<int, AnnounceHandler> announce_handlers_ GUARDED_BY(mutex_);
  int next_handler_id_ GUARDED_BY(mutex_) = 1;
  LinkPacketCallback link_callback_ GUARDED_BY(mutex_);
  struct PathRequestRecord {
    Clock::time_point at;       // last sent (or tried)
    bool went_out = false;      // some interface took it
    unsigned resends = 0;       // since the caller asked
  };
  // Sends a path request and records it; `resend` keeps the count of earlier tries.
  void send_path_request(ByteView destination_hash, const std::shared_ptr<Interface>& on, bool resend);
  // The round trip of a path request and its answer over the slowest online outgoing interface.
  double path_round_trip() const;
  std::map<Bytes, PathRequestRecord> path_requests_ GUARDED_BY(mutex_);  // our requests
  std::set<Bytes> request_tags_ GUARDED_BY(mutex_);                      // dest ‖ tag seen
  std::deque<Bytes> request_tag_order_ GUARDED_BY(mutex_);
  std::deque<Receipt> receipts_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::function<void()>> stop_hooks_ GUARDED_BY(mutex_);
  std::thread jobs_;
};

}  // namespace rns
