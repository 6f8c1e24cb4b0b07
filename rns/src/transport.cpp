// Leaf transport: receive path (filter, dispatch), announces and paths, path requests, sending.
#include "rns/transport.hpp"

#include "rns/crypto.hpp"

#include <algorithm>

namespace rns {
namespace {

Bytes bytes_of(ByteView v) { return Bytes(v.begin(), v.end()); }

// Contexts that pass the packet filter before the PLAIN/GROUP and duplicate rules.
bool always_passes(std::uint8_t ctx) {
  switch (ctx) {
    case context::KEEPALIVE:
    case context::RESOURCE_REQ:
    case context::RESOURCE_PRF:
    case context::RESOURCE:
    case context::CACHE_REQUEST:
    case context::CHANNEL: return true;
    default: return false;
  }
}

// AutoInterface sends to all its peers itself; its peer sub-interfaces are used only for replies
// and paths, so a broadcast does not go out twice.
bool broadcast_skips(const Interface& iface) {
  return iface.parent() != nullptr && iface.parent()->type() == "AutoInterface";
}

}  // namespace

// A null store is replaced by a new one, so the other methods use identities_ without a null
// check.
Transport::Transport(std::shared_ptr<IdentityStore> identities, Identity transport_identity, bool use_implicit_proof)
    : identities_(identities ? std::move(identities) : std::make_shared<IdentityStore>()),
      transport_identity_(std::move(transport_identity)),
      use_implicit_proof_(use_implicit_proof) {}

Transport::~Transport() { stop(); }

void Transport::add_interface(std::shared_ptr<Interface> interface) {
  interface->set_handlers({
      [this](const Bytes& raw, Interface& from) { receive(raw, from); },
      [this](const std::shared_ptr<Interface>& child) { on_spawn(child); },
      [this](Interface& gone) { on_detach(gone); },
  });
  MutexLock lock(mutex_);
  interfaces_.push_back(std::move(interface));
}

std::vector<std::shared_ptr<Interface>> Transport::interfaces() const {
  MutexLock lock(mutex_);
  return interfaces_;
}

// Does nothing when the job thread already runs, or after stop: stopping_ is never reset, so a
// stopped transport cannot be started again.
void Transport::start() {
  MutexLock lock(mutex_);
  if (jobs_.joinable() || stopping_) return;
  jobs_ = std::thread([this] { run_jobs(); });
}

// May be called more than once: the hooks are swapped out and so run once, and a joined thread is
// not joinable again. Hooks and interface stops run without mutex_, which callbacks such as
// on_detach take themselves.
void Transport::stop() {
  std::vector<std::shared_ptr<Interface>> interfaces;
  std::vector<std::function<void()>> hooks;
  {
    MutexLock lock(mutex_);
    // Set under the same lock that empties stop_hooks_, so a hook is either run here or refused by
    // add_stop_hook.
    stopping_ = true;
    hooks.swap(stop_hooks_);
  }
  changed_.notify_all();
  for (auto& hook : hooks) hook();
  // A thread cannot join itself, so a stop called from the job thread skips the join.
  if (jobs_.joinable() && jobs_.get_id() != std::this_thread::get_id()) jobs_.join();
  {
    MutexLock lock(mutex_);
    interfaces = interfaces_;
  }
  // Parents first: stopping a server or AutoInterface also stops its sub-interfaces.
  for (auto& iface : interfaces)
    if (!iface->parent()) iface->stop();
  for (auto& iface : interfaces) iface->stop();
  MutexLock lock(mutex_);
  interfaces_.clear();
  paths_ = PathTable{};
}

// False means stop has begun and the hook will not run; the caller has to clean up itself.
bool Transport::add_stop_hook(std::function<void()> hook) {
  MutexLock lock(mutex_);
  if (stopping_) return false;
  stop_hooks_.push_back(std::move(hook));
  return true;
}

bool Transport::stopped() const {
  MutexLock lock(mutex_);
  return stopping_;
}

void Transport::on_spawn(const std::shared_ptr<Interface>& child) {
  MutexLock lock(mutex_);
  if (stopping_) return;
  if (std::find(interfaces_.begin(), interfaces_.end(), child) == interfaces_.end()) interfaces_.push_back(child);
}

// The interface and its paths go under one lock, so no lookup in between finds a path to an
// interface that is gone.
void Transport::on_detach(Interface& gone) {
  std::shared_ptr<Interface> keep;  // released after the lock, in case it is the last reference
  {
    MutexLock lock(mutex_);
    auto it = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const auto& i) { return i.get() == &gone; });
    if (it != interfaces_.end()) {
      keep = std::move(*it);
      interfaces_.erase(it);
    }
    paths_.remove_interface(&gone);
  }
}

// Call with mutex_ held. Null means the interface was never added or has detached meanwhile;
// receive passes that null on to the handlers, which have to cope with it.
std::shared_ptr<Interface> Transport::find_interface(const Interface& raw) const {
  auto it = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const auto& i) { return i.get() == &raw; });
  return it == interfaces_.end() ? nullptr : *it;
}

// Seconds to move the bytes over the hops, with zero hops counted as one: 1000 bytes at 8000 bit/s
// over 2 hops give 2 × 1000 × 8 / 8000 = 2 s. An unknown bitrate (0) gives 0.
double estimated_round_trip(std::uint64_t bitrate, unsigned hops, std::size_t bytes) {
  if (bitrate == 0) return 0.0;
  return static_cast<double>(std::max(1u, hops)) * static_cast<double>(bytes) * 8.0 / static_cast<double>(bitrate);
}

// Waits 2 × rtt + 1 seconds, doubled for each earlier resend up to 32-fold. An rtt of 0 gives 1,
// 2, 4, 8, 16, then 32 s; an rtt of 2 starts at 5 s.
std::chrono::steady_clock::duration resend_interval(double rtt, unsigned resends) {
  const double base = 2.0 * std::max(rtt, 0.0) + 1.0;
  const double seconds = base * static_cast<double>(1u << std::min(resends, 5u));
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// ---- receiving ----

bool Transport::filter(const Packet& p) const {
  // Announces are exempt: they carry the transport id of the node that relayed them, which
  // on_announce takes as next hop.
  if (p.header_type == HeaderType::Header2 && p.packet_type != PacketType::Announce &&
      p.transport_id != transport_id())
    return false;  // in transport for another node: a leaf forwards nothing
  if (always_passes(p.context)) return true;
  if (p.destination_type == DestinationType::Plain || p.destination_type == DestinationType::Group) {
    if (p.packet_type == PacketType::Announce) return false;
    // receive has already added one to hops, so 1 is a direct neighbour.
    return p.hops <= 1;  // one hop only
  }
  if (hashlist_.contains(p.hash())) {
    // A repeated announce goes on to on_announce, where should_update decides whether it changes
    // the path.
    if (p.packet_type == PacketType::Announce && p.destination_type == DestinationType::Single) return true;
    // A link request or a request that comes again means our answer was lost on the way: the
    // link layer answers it again (and drops every other repeat itself).
    if (p.packet_type == PacketType::LinkRequest) return true;
    return p.destination_type == DestinationType::Link && p.packet_type == PacketType::Data &&
           p.context == context::REQUEST;
  }
  return true;
}

void Transport::receive(const Bytes& raw, Interface& from) {
  try {
    if (raw.size() <= 2) return;
    // Link packets may be as large as the receiving interface carries; never below the base MTU.
    auto parsed = Packet::parse(raw, std::max(from.hw_mtu(), kMtu));
    if (!parsed) return;
    Packet& p = *parsed;
    p.hops = static_cast<std::uint8_t>(p.hops + 1);
    if (!filter(p)) return;
    // Added only after filter, which would otherwise take each packet for its own repeat. Link
    // proofs stay out of the list so that a second copy is not dropped as a duplicate.
    if (p.context != context::LRPROOF) hashlist_.add(p.hash());

    std::shared_ptr<Interface> from_ptr;
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      from_ptr = find_interface(from);
    }
    switch (p.packet_type) {
      case PacketType::Announce: on_announce(p, from_ptr); break;
      case PacketType::LinkRequest: {
        if (!p.transport_id.empty() && p.transport_id != transport_id()) break;
        LinkPacketCallback cb;
        {
          MutexLock lock(mutex_);
          auto it = locals_.find(p.destination_hash);
          // The type is compared too, since a matching hash alone does not make the destination
          // the one addressed. The callback is copied and called after the lock, so it may call
          // back into the transport.
          if (it != locals_.end() && it->second.destination->type() == p.destination_type) cb = link_callback_;
        }
        if (cb) cb(p, from);
        break;
      }
      case PacketType::Data: on_data(p, from, from_ptr); break;
      case PacketType::Proof: on_proof(p, from); break;
    }
  } catch (const std::exception&) {
    // Network input never takes the receive path down; the packet is dropped.
  }
}

// Works in stages: validate, remember the identity, update the path, then tell handlers. A stage
// that refuses ends the work, so handlers hear only of announces that the path table accepted.
void Transport::on_announce(const Packet& p, const std::shared_ptr<Interface>& from) {
  if (is_local(p.destination_hash)) return;  // our own announce, echoed back
  if (p.hops >= kPathfinderM + 1) return;
  auto announce = validate_announce(p, identities_.get());
  if (!announce) return;
  if (!remember_announce(*identities_, *announce)) return;
  // Past the store's capacity, identities go again, least recently used first, unless a path or
  // a pin keeps them (the store asks without its lock held; has_path takes ours).
  identities_->trim([this](ByteView destination) { return has_path(destination); });

  std::vector<AnnounceCallback> callbacks;
  {
    MutexLock lock(mutex_);
    const auto now = Clock::now();
    if (!paths_.should_update(p.destination_hash, p.hops, announce->fields.random_hash, now)) return;
    PathEntry entry;
    entry.timestamp = now;
    // A relayed announce (Header2) names its relay as next hop; a direct one makes the destination
    // its own next hop.
    entry.next_hop = p.header_type == HeaderType::Header2 ? p.transport_id : p.destination_hash;
    entry.hops = p.hops;
    entry.expires = now + path_lifetime(from ? from->mode() : InterfaceMode::Full);
    entry.random_blobs.push_back(announce->fields.random_hash);
    entry.interface = from;
    entry.announce_packet_hash = announce->packet_hash;
    paths_.update(p.destination_hash, std::move(entry));
    // Shrinks to three quarters of the limit (1000 would become 750), so a full table is not
    // shrunk again at each new announce.
    if (paths_.size() > kMaxPaths) {
      // The store's lock is a leaf: taking it under ours is safe.
      paths_.shrink(kMaxPaths / 4 * 3, [this](const Bytes& destination) { return identities_->pinned(destination); });
    }
    for (const auto& [id, handler] : announce_handlers_) {
      if (announce->path_response && !handler.receive_path_responses) continue;
      if (handler.aspect_filter && name_hash(*handler.aspect_filter) != announce->fields.name_hash) continue;
      if (handler.callback) callbacks.push_back(handler.callback);
    }
  }
  // Handlers run without mutex_, so they may call the transport. One removed meanwhile may still
  // get this announce.
  for (const auto& cb : callbacks) cb(*announce, p.hops);
  // Wakes await_path, which looks in the path table again.
  changed_.notify_all();
}

void Transport::on_data(const Packet& p, Interface& from, const std::shared_ptr<Interface>& from_ptr) {
  // Path requests are caught before the lookup in locals_, so they are answered without a
  // registered destination for them.
  if (p.destination_type == DestinationType::Plain && p.destination_hash == path_request_destination_hash()) {
    on_path_request(p, from_ptr);
    return;
  }
  if (p.destination_type == DestinationType::Link) {
    LinkPacketCallback cb;
    {
      MutexLock lock(mutex_);
      cb = link_callback_;
    }
    if (cb) cb(p, from);
    return;
  }
  std::shared_ptr<const Destination> destination;
  PacketCallback callback;
  {
    MutexLock lock(mutex_);
    auto it = locals_.find(p.destination_hash);
    if (it == locals_.end() || it->second.destination->type() != p.destination_type) return;  // not ours
    destination = it->second.destination;
    callback = it->second.callback;
  }
  std::optional<Bytes> plaintext;
  if (payload_is_encrypted(p.packet_type, p.destination_type, p.context)) {
    plaintext = destination->decrypt(p.data);
  } else {
    plaintext = p.data;
  }
  if (!plaintext) return;  // does not decrypt: dropped silently
  if (callback) callback(*plaintext, p, from);
  // The proof goes back on the interface the packet came in on, after the callback returns; a
  // callback that throws therefore leaves the packet unproved. No proof goes out if that interface
  // has detached.
  if (destination->proof_strategy() == ProofStrategy::All && destination->identity() &&
      destination->identity()->has_private_key() && from_ptr) {
    send(build_proof(*destination->identity(), p.hash(), use_implicit_proof_), from_ptr);
  }
}

void Transport::on_path_request(const Packet& p, const std::shared_ptr<Interface>& from) {
  auto request = parse_path_request(p.data);
  if (!request) return;
  std::shared_ptr<const Destination> destination;
  std::optional<Bytes> app_data;
  {
    MutexLock lock(mutex_);
    Bytes key = concat(request->destination_hash, request->tag);
    // The tag is remembered before the lookup, so a request for a foreign destination takes a
    // place in the list as well; the oldest fall out past kMaxPathRequestTags and would count as
    // new again.
    if (!request_tags_.insert(key).second) return;  // a repeated request
    request_tag_order_.push_back(std::move(key));
    while (request_tag_order_.size() > kMaxPathRequestTags) {
      request_tags_.erase(request_tag_order_.front());
      request_tag_order_.pop_front();
    }
    auto it = locals_.find(request->destination_hash);
    if (it == locals_.end()) return;  // a leaf answers only for its own destinations
    destination = it->second.destination;
    // The data of the last announce, so the answer tells the same as announce did.
    app_data = it->second.app_data;
  }
  if (!from || destination->type() != DestinationType::Single || destination->direction() != Direction::In) return;
  std::optional<ByteView> app_view;
  if (app_data) app_view = ByteView(*app_data);
  const Packet response = build_announce(*destination, app_view, true);
  OutboundPlan plan;
  plan.wire = response.pack();
  plan.interface = from;
  hashlist_.add(response.hash());
  transmit(plan, true);
}

// Link and resource proofs belong to the link layer. The others are matched to a receipt by
// truncated packet hash and then by the proof itself; a hash match with a failing proof leaves the
// receipt waiting for a good one.
void Transport::on_proof(const Packet& p, Interface& from) {
  if (p.context == context::LRPROOF || p.context == context::RESOURCE_PRF ||
      p.destination_type == DestinationType::Link) {
    LinkPacketCallback cb;
    {
      MutexLock lock(mutex_);
      cb = link_callback_;
    }
    if (cb) cb(p, from);
    return;
  }
  DeliveryCallback delivered;
  Bytes packet_hash;
  {
    MutexLock lock(mutex_);
    for (auto it = receipts_.begin(); it != receipts_.end(); ++it) {
      PacketReceipt& r = *it->receipt;
      if (r.truncated_hash() != p.destination_hash) continue;
      if (!r.validate_proof(p.data)) continue;
      // Moved out before the erase destroys the receipt, and called after the lock. Erasing it
      // means a repeated proof finds nothing, so delivery is reported once.
      delivered = std::move(it->callback);
      packet_hash = r.packet_hash();
      receipts_.erase(it);
      break;
    }
  }
  if (delivered) delivered(packet_hash);  // proofs that match no receipt are ignored
}

// ---- local destinations and announces ----

void Transport::register_destination(std::shared_ptr<const Destination> destination, PacketCallback callback) {
  if (!destination) throw DestinationError("no destination given");
  if (destination->direction() != Direction::In) throw DestinationError("only IN destinations receive packets");
  MutexLock lock(mutex_);
  // Registering a hash again replaces destination and callback but keeps the app_data of an
  // earlier announce.
  Local& local = locals_[destination->hash()];
  local.destination = std::move(destination);
  local.callback = std::move(callback);
}

void Transport::deregister_destination(ByteView destination_hash) {
  MutexLock lock(mutex_);
  locals_.erase(bytes_of(destination_hash));
}

bool Transport::is_local(ByteView destination_hash) const {
  MutexLock lock(mutex_);
  return locals_.contains(bytes_of(destination_hash));
}

void Transport::announce(ByteView destination_hash, std::optional<Bytes> app_data) {
  std::shared_ptr<const Destination> destination;
  {
    MutexLock lock(mutex_);
    auto it = locals_.find(bytes_of(destination_hash));
    if (it == locals_.end()) throw DestinationError("cannot announce an unregistered destination");
    // Given data replaces the stored data; without it the stored data is sent again. Empty bytes
    // still count as given.
    if (app_data) it->second.app_data = app_data;
    app_data = it->second.app_data;
    destination = it->second.destination;
  }
  std::optional<ByteView> app_view;
  if (app_data) app_view = ByteView(*app_data);
  const Packet packet = build_announce(*destination, app_view);
  OutboundPlan plan;
  plan.wire = packet.pack();
  hashlist_.add(packet.hash());
  transmit(plan, true);
}

int Transport::add_announce_handler(AnnounceHandler handler) {
  MutexLock lock(mutex_);
  const int id = next_handler_id_++;
  announce_handlers_[id] = std::move(handler);
  return id;
}

void Transport::remove_announce_handler(int id) {
  MutexLock lock(mutex_);
  announce_handlers_.erase(id);
}

void Transport::set_link_packet_callback(LinkPacketCallback callback) {
  MutexLock lock(mutex_);
  link_callback_ = std::move(callback);
}

// ---- paths ----

bool Transport::has_path(ByteView destination_hash) const {
  MutexLock lock(mutex_);
  return paths_.find(destination_hash) != nullptr;
}

std::size_t Transport::path_count() const {
  MutexLock lock(mutex_);
  return paths_.size();
}

std::optional<unsigned> Transport::hops_to(ByteView destination_hash) const {
  MutexLock lock(mutex_);
  const PathEntry* e = paths_.find(destination_hash);
  return e ? std::optional<unsigned>(e->hops) : std::nullopt;
}

// Returns a copy, because the pointer into the table holds only while mutex_ is held.
std::optional<PathEntry> Transport::path(ByteView destination_hash) const {
  MutexLock lock(mutex_);
  const PathEntry* e = paths_.find(destination_hash);
  return e ? std::optional<PathEntry>(*e) : std::nullopt;
}

void Transport::expire_path(ByteView destination_hash) {
  MutexLock lock(mutex_);
  paths_.expire(destination_hash);
}

// A null interface means all that transmit broadcasts to. Each call restarts the count of resends
// at 0.
void Transport::request_path(ByteView destination_hash, const std::shared_ptr<Interface>& on) {
  send_path_request(destination_hash, on, false);
}

void Transport::send_path_request(ByteView destination_hash, const std::shared_ptr<Interface>& on, bool resend) {
  const Packet request = build_path_request(destination_hash);
  OutboundPlan plan;
  plan.wire = request.pack();
  plan.interface = on;
  hashlist_.add(request.hash());
  // Sent before taking the lock, since transmit without a fixed interface locks mutex_ through
  // interfaces().
  const bool went_out = transmit(plan, false);
  MutexLock lock(mutex_);
  PathRequestRecord& record = path_requests_[bytes_of(destination_hash)];
  record.resends = resend ? record.resends + 1 : 0;
  record.at = Clock::now();
  record.went_out = went_out;
}

// Based on the slowest outgoing interface that is online and knows its bitrate; 0 when there is
// none, which makes resend_interval start at 1 s. Calls interfaces(), so mutex_ must not be held.
double Transport::path_round_trip() const {
  // A path request is about 70 bytes on the air; its answer an announce of up to a packet.
  constexpr std::size_t kExchangeBytes = 70 + kMtu;
  std::uint64_t slowest = 0;
  for (const auto& iface : interfaces()) {
    if (!iface->outgoing() || !iface->online() || iface->bitrate() == 0) continue;
    if (slowest == 0 || iface->bitrate() < slowest) slowest = iface->bitrate();
  }
  return slowest == 0 ? 0.0 : estimated_round_trip(slowest, 1, kExchangeBytes);
}

// Sends nothing at first: it only repeats a request already recorded, so call request_path before
// it. Returns true once a path is known and false on timeout or stop.
bool Transport::await_path(ByteView destination_hash, Clock::duration timeout) {
  using namespace std::chrono_literals;
  const Bytes destination = bytes_of(destination_hash);
  const auto end = Clock::now() + timeout;
  const double rtt = path_round_trip();
  for (;;) {
    bool resend = false;
    Clock::time_point wake = end;
    {
      MutexLock lock(mutex_);
      if (stopping_) return false;
      if (paths_.find(destination)) return true;
      const auto now = Clock::now();
      if (now >= end) return false;
      auto it = path_requests_.find(destination);
      if (it != path_requests_.end() && now - it->second.at <= kPathRequestLifetime) {
        const PathRequestRecord& r = it->second;
        if (!r.went_out) {
          // Nothing took the last one: look again soon, an interface may be coming up.
          resend = std::any_of(interfaces_.begin(), interfaces_.end(),
                               [](const auto& i) { return i->outgoing() && i->online(); });
          wake = std::min(wake, now + 250ms);
        } else {
          // Counted from the latest send: with an rtt of 0 and a request at 0 s, resends fall at
          // about 1, 3 and 7 s.
          const auto due = r.at + resend_interval(rtt, r.resends);
          resend = now >= due;
          wake = std::min(wake, due);
        }
      }
      if (!resend) {
        changed_.wait_until(mutex_, wake, [&]() REQUIRES(mutex_) { return stopping_ || paths_.find(destination); });
        continue;
      }
    }
    // Outside the lock, which send_path_request takes itself. It renews the record that the next
    // round reads.
    send_path_request(destination, nullptr, true);
  }
}

std::optional<Transport::Clock::time_point> Transport::path_requested_at(ByteView destination_hash) const {
  MutexLock lock(mutex_);
  auto it = path_requests_.find(bytes_of(destination_hash));
  if (it == path_requests_.end() || Clock::now() - it->second.at > kPathRequestLifetime) return std::nullopt;
  return it->second.at;
}

// ---- sending ----

bool Transport::send(const Packet& packet, const std::shared_ptr<Interface>& attached, std::size_t max_size) {
  const Bytes wire = packet.pack(max_size);
  OutboundPlan plan;
  {
    MutexLock lock(mutex_);
    PathEntry* path = paths_.find(packet.destination_hash);
    plan = plan_outbound(packet, wire, path);
    // The plan made for the path is dropped whole, wire included, because its bytes may be
    // addressed to a next hop on another interface.
    if (attached && plan.interface != attached) {
      plan = OutboundPlan{};  // an explicitly attached interface wins over the path
      plan.wire = wire;
      plan.interface = attached;
    }
    // plan_outbound must pick this route only when given a path: the pointer is not checked here.
    // The new timestamp marks the path as used.
    if (plan.route == OutboundPlan::Route::Transport) path->timestamp = Clock::now();
  }
  // Recorded before sending, so an echo that comes back at once is already known to filter.
  hashlist_.add(packet.hash());
  return transmit(plan, packet.packet_type == PacketType::Announce);
}

bool Transport::transmit(const OutboundPlan& plan, bool announce) {
  if (plan.interface) return plan.interface->outgoing() && plan.interface->transmit(plan.wire);
  bool sent = false;
  for (const auto& iface : interfaces()) {
    if (!iface->outgoing() || broadcast_skips(*iface)) continue;
    if (announce && iface->mode() == InterfaceMode::AccessPoint) continue;
    // transmit stands first so that an earlier success does not short-circuit it.
    sent = iface->transmit(plan.wire) || sent;
  }
  return sent;
}

std::optional<Bytes> Transport::send_data(const Destination& destination, ByteView plaintext, std::uint8_t ctx,
                                          DeliveryCallback on_delivered) {
  Packet p;
  p.packet_type = PacketType::Data;
  p.destination_type = destination.type();
  p.destination_hash = destination.hash();
  p.context = ctx;
  if (payload_is_encrypted(p.packet_type, p.destination_type, ctx)) {
    std::optional<Bytes> ratchet;
    if (destination.type() == DestinationType::Single) ratchet = identities_->current_ratchet(destination.hash());
    std::optional<ByteView> ratchet_view;
    if (ratchet) ratchet_view = ByteView(*ratchet);
    p.data = destination.encrypt(plaintext, ratchet_view);
  } else {
    p.data = bytes_of(plaintext);
  }
  const Bytes hash = p.hash();
  const bool wants_receipt = on_delivered && PacketReceipt::wanted_for(p) &&
                             destination.type() == DestinationType::Single && destination.identity();
  // The receipt is stored before sending, since a proof may arrive before send returns. Past
  // kMaxReceipts the oldest are marked culled and dropped, and their callback is never called.
  if (wants_receipt) {
    MutexLock lock(mutex_);
    const PathEntry* path = paths_.find(destination.hash());
    std::optional<double> bitrate;
    if (path)
      if (auto iface = path->interface.lock()) bitrate = static_cast<double>(iface->bitrate());
    auto timeout = PacketReceipt::timeout_for(path ? path->hops : 1, bitrate);
    receipts_.push_back({std::make_unique<PacketReceipt>(hash, *destination.identity(), timeout), std::move(on_delivered)});
    while (receipts_.size() > PacketReceipt::kMaxReceipts) {
      receipts_.front().receipt->mark_culled();
      receipts_.pop_front();
    }
  }
  if (!send(p)) {
    // Nothing took the packet, so no proof can come and the receipt is withdrawn.
    if (wants_receipt) {
      MutexLock lock(mutex_);
      std::erase_if(receipts_, [&](const Receipt& r) { return r.receipt->packet_hash() == hash; });
    }
    return std::nullopt;
  }
  return hash;
}

// ---- maintenance ----

void Transport::clean(Clock::time_point now) {
  MutexLock lock(mutex_);
  paths_.cull(now);
  std::erase_if(path_requests_, [&](const auto& kv) { return now - kv.second.at > kPathRequestLifetime; });
  // A receipt that times out is marked failed and dropped without calling its delivery callback.
  std::erase_if(receipts_, [&](Receipt& r) {
    if (!r.receipt->timed_out(now)) return false;
    r.receipt->mark_failed();
    return true;
  });
}

void Transport::run_jobs() {
  constexpr auto kCleanInterval = std::chrono::seconds(5);
  for (;;) {
    {
      MutexLock lock(mutex_);
      const auto deadline = Clock::now() + kCleanInterval;
      // Announces notify changed_ too; the predicate lets only stop end the wait early, so
      // cleaning keeps its 5 s pace.
      if (changed_.wait_until(mutex_, deadline, [&]() REQUIRES(mutex_) { return stopping_; })) return;
    }
    clean();
  }
}

}  // namespace rns
