// Links: handshake, keys, keepalives, teardown, request dispatch, and the per-transport manager
// that routes link traffic and drives every link's timers.
#include "rns/link.hpp"

#include "call_gate.hpp"
#include "rns/crypto.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <atomic>
#include <deque>
#include <map>
#include <thread>

namespace rns {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The largest link MTU we negotiate, whatever an interface is configured to carry.
constexpr std::size_t kTransportPacketLimit = 262'144;
// Smallest link MTU we accept: the link MDU must still hold a token.
constexpr std::size_t kMinLinkMtu = 128;

// The link MTU an interface allows: its hardware MTU when that is configured or fixed (TCP and
// AutoInterface), the base MTU everywhere else.
std::size_t link_mtu_limit(const Interface& iface) {
  const std::string_view type = iface.type();
  const bool sized = type == "TCPClientInterface" || type == "TCPServerInterface" || type == "AutoInterface" ||
                     type == "AutoInterfacePeer";
  if (!sized || iface.hw_mtu() == 0) return kMtu;
  return std::min(iface.hw_mtu(), kTransportPacketLimit);
}

Mutex factory_mutex;
ResourceLayerFactory resource_factory GUARDED_BY(factory_mutex);

ResourceLayerFactory current_factory() {
  MutexLock lock(factory_mutex);
  return resource_factory;
}

Clock::duration seconds(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

bool encrypted_context(std::uint8_t ctx) {
  return ctx != context::RESOURCE && ctx != context::KEEPALIVE && ctx != context::CACHE_REQUEST;
}

bool resource_context(std::uint8_t ctx) {
  return (ctx >= context::RESOURCE && ctx <= context::RESOURCE_RCL) || ctx == context::CACHE_REQUEST;
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void set_resource_layer_factory(ResourceLayerFactory factory) {
  MutexLock lock(factory_mutex);
  resource_factory = std::move(factory);
}

Bytes signalling_bytes(std::size_t mtu, std::uint8_t mode) {
  const std::uint32_t v = (static_cast<std::uint32_t>(mode & 0x07) << 21) | (static_cast<std::uint32_t>(mtu) & 0x1FFFFF);
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::optional<Signalling> parse_signalling(ByteView bytes) {
  if (bytes.size() != kSignallingSize) return std::nullopt;
  const std::uint32_t v = (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
  return Signalling{v & 0x1FFFFF, static_cast<std::uint8_t>(v >> 21)};
}

Bytes link_id_of(const Packet& link_request) {
  Bytes hashable = link_request.hashable_part();
  if (link_request.data.size() > kLinkRequestSize) hashable.resize(hashable.size() - (link_request.data.size() - kLinkRequestSize));
  return crypto::truncated_hash(hashable);
}

LinkTimers link_timers(double rtt_seconds) {
  const double k = std::clamp(rtt_seconds * 360.0 / 1.75, 5.0, 360.0);
  return {seconds(k), seconds(2 * k)};
}

// ---- the manager: one per transport, owned by the transport's link callback ----
//
// Links reach their transport only through the manager, and the manager only through its gate:
// when the transport stops, the manager closes every link (their LINKCLOSE still goes out) and
// then shuts the gate, so a link kept by its user afterwards, or past the transport's
// destruction, fails its sends instead of touching the transport.

class LinkManager : public std::enable_shared_from_this<LinkManager> {
 public:
  explicit LinkManager(Transport& transport) : transport_(transport) {
    ticker_ = std::thread([this] { run(); });
  }
  ~LinkManager() { stop_ticker(); }

  static std::shared_ptr<LinkManager> of(Transport& transport) {
    static Mutex registry_mutex;
    static std::map<Transport*, std::weak_ptr<LinkManager>> registry GUARDED_BY(registry_mutex);
    std::shared_ptr<LinkManager> manager;
    {
      MutexLock lock(registry_mutex);
      for (auto it = registry.begin(); it != registry.end();) {
        it = it->second.expired() ? registry.erase(it) : std::next(it);
      }
      // A manager that was shut down belongs to a stopped transport (perhaps an earlier one at
      // this address): never reused.
      if (auto existing = registry[&transport].lock(); existing && !existing->shut_down()) return existing;
      manager = std::make_shared<LinkManager>(transport);
      registry[&transport] = manager;
      // The transport's callback owns the manager, so it lives as long as the transport (and
      // as long as a call through it is in progress).
      transport.set_link_packet_callback([manager](const Packet& p, Interface& from) { manager->on_packet(p, from); });
    }
    std::weak_ptr<LinkManager> weak = manager;
    if (!transport.add_stop_hook([weak] {
          if (auto m = weak.lock()) m->shutdown();
        }))
      manager->shutdown();  // the transport stopped already: links opened on it close at once
    return manager;
  }

  // The transport stops: no more links, every link closes, then the gate shuts.
  void shutdown() {
    std::vector<std::shared_ptr<Link>> links;
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (auto& [id, link] : links_) links.push_back(link);
      listeners_.clear();
    }
    // The ticker ends on its own (joined by the destructor): it may be closing a link whose
    // resource call this very thread is inside of, and joining it here would wait for ourselves.
    cv_.notify_all();
    for (auto& link : links) {
      try {
        link->teardown();
      } catch (const std::exception&) {
        // A closed callback that throws does not keep the other links open.
      }
    }
    gate_.close();
  }
  bool shut_down() const { return gate_.closed(); }

  // Sends through the transport; false once it stopped.
  bool send(const Packet& packet, const std::shared_ptr<Interface>& attached, std::size_t max_size = kMtu) {
    auto pass = gate_.enter();
    if (!pass) return false;
    return transport_.send(packet, attached, max_size);
  }

  // False (and the link is not kept) once the transport stopped.
  bool add(const std::shared_ptr<Link>& link) {
    MutexLock lock(mutex_);
    if (stopping_) return false;
    links_[link->link_id()] = link;
    return true;
  }
  bool contains(const Bytes& link_id) {
    MutexLock lock(mutex_);
    return links_.contains(link_id);
  }
  std::shared_ptr<Link> find(const Bytes& link_id) {
    MutexLock lock(mutex_);
    auto it = links_.find(link_id);
    return it == links_.end() ? nullptr : it->second;
  }
  void remove(const Bytes& link_id) {
    MutexLock lock(mutex_);
    links_.erase(link_id);
  }
  void add_listener(const std::shared_ptr<LinkListener>& listener) {
    MutexLock lock(mutex_);
    if (stopping_) return;
    listeners_[listener->destination().hash()] = listener;
  }
  std::vector<std::shared_ptr<Link>> links_of(const LinkListener* listener);

  std::shared_ptr<Interface> interface_of(const Interface& raw) {
    auto pass = gate_.enter();
    if (!pass) return nullptr;
    for (auto& iface : transport_.interfaces()) {
      if (iface.get() == &raw) return iface;
    }
    return nullptr;
  }

  void on_packet(const Packet& p, Interface& from);

 private:
  void run();
  void stop_ticker() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (ticker_.get_id() == std::this_thread::get_id()) ticker_.detach();
    else if (ticker_.joinable()) ticker_.join();
  }

  Transport& transport_;  // used only through gate_
  detail::CallGate gate_;
  Mutex mutex_;
  CondVar cv_;
  std::map<Bytes, std::shared_ptr<Link>> links_ GUARDED_BY(mutex_);
  std::map<Bytes, std::weak_ptr<LinkListener>> listeners_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread ticker_;
};

// ---- the link's state ----

struct Link::Private {
  std::weak_ptr<LinkManager> manager;            // the way to the transport
  std::weak_ptr<LinkListener> listener;          // responder only
  std::optional<Identity> peer_identity;         // initiator: the destination's identity
  Bytes destination_hash;
  LinkCallbacks callbacks;
  std::shared_ptr<Interface> attached;           // interface the link runs over (null: by path)

  mutable Mutex mutex;
  mutable CondVar changed;
  LinkStatus status GUARDED_BY(mutex) = LinkStatus::Pending;
  TeardownReason reason GUARDED_BY(mutex) = TeardownReason::None;
  Bytes own_x25519_private GUARDED_BY(mutex);
  Bytes own_ed25519_seed GUARDED_BY(mutex);                        // initiator's ephemeral signing key
  Bytes peer_x25519_public GUARDED_BY(mutex);
  std::optional<crypto::Token> token GUARDED_BY(mutex);
  std::size_t mtu GUARDED_BY(mutex) = kMtu;
  std::size_t signalled_mtu GUARDED_BY(mutex) = kMtu;
  double rtt GUARDED_BY(mutex) = 0;
  Clock::time_point request_time GUARDED_BY(mutex);                // initiator: link request sent; responder: proof sent
  Clock::time_point establishment_deadline GUARDED_BY(mutex);
  Clock::time_point activated_at GUARDED_BY(mutex);
  Clock::time_point last_inbound GUARDED_BY(mutex);
  Clock::time_point last_outbound GUARDED_BY(mutex);
  Clock::time_point last_keepalive GUARDED_BY(mutex);
  Clock::time_point stale_since GUARDED_BY(mutex);
  std::optional<Identity> remote_identity GUARDED_BY(mutex);
  std::map<Bytes, std::shared_ptr<RequestReceipt>> receipts GUARDED_BY(mutex);
  // Initiator: the link request, sent again while no proof comes.
  Packet link_request GUARDED_BY(mutex);
  double expected_rtt GUARDED_BY(mutex) = 0;   // estimated from the path until measured
  unsigned request_resends GUARDED_BY(mutex) = 0;
  bool request_went_out GUARDED_BY(mutex) = false;
  // Responder: the proof, sent again when the link request comes again.
  std::optional<Packet> proof GUARDED_BY(mutex);
  // Initiator: requests sent as one packet, sent again while neither answer nor resource comes.
  struct Unanswered {
    Packet packet;
    Clock::time_point sent;
    unsigned resends = 0;
  };
  std::map<Bytes, Unanswered> unanswered GUARDED_BY(mutex);
  // Responder: the latest requests by id, with their one-packet response once sent (none while
  // the handler runs, or when the answer went as a resource), so a repeat is answered again
  // without calling the handler twice.
  std::map<Bytes, std::optional<Packet>> answered GUARDED_BY(mutex);
  std::deque<Bytes> answered_order GUARDED_BY(mutex);
  std::unique_ptr<ResourceLayer> resources GUARDED_BY(mutex);
  bool resources_closed GUARDED_BY(mutex) = false;
  // Every call into `resources` passes this gate, so once close() has shut it (and waited for
  // calls on other threads) the layer is closed and no call follows.
  detail::CallGate resource_gate;
};

Link::Link() : p_(std::make_unique<Private>()), initiator_(false) {}

Link::~Link() = default;

std::size_t Link::mtu() const {
  MutexLock lock(p_->mutex);
  return p_->mtu;
}
std::size_t Link::mdu() const { return link_mdu(mtu()); }
double Link::rtt() const {
  MutexLock lock(p_->mutex);
  return p_->rtt;
}
LinkStatus Link::status() const {
  MutexLock lock(p_->mutex);
  return p_->status;
}
TeardownReason Link::teardown_reason() const {
  MutexLock lock(p_->mutex);
  return p_->reason;
}
std::optional<Identity> Link::remote_identity() const {
  MutexLock lock(p_->mutex);
  return p_->remote_identity;
}

bool Link::await_established(Clock::duration timeout) const {
  MutexLock lock(p_->mutex);
  p_->changed.wait_for(p_->mutex, timeout, [&]() REQUIRES(p_->mutex) {
    return p_->status == LinkStatus::Active || p_->status == LinkStatus::Closed;
  });
  return p_->status == LinkStatus::Active;
}

Bytes Link::encrypt(ByteView plaintext) const {
  MutexLock lock(p_->mutex);
  if (!p_->token) throw std::logic_error("the link has no keys");
  return p_->token->encrypt(plaintext);
}

std::optional<Bytes> Link::decrypt(ByteView token) const {
  MutexLock lock(p_->mutex);
  if (!p_->token) return std::nullopt;
  return p_->token->decrypt(token);
}

// Builds a link packet; the payload is encrypted for the contexts that are.
static Packet link_packet(const Bytes& link_id, PacketType type, std::uint8_t ctx, Bytes payload) {
  Packet p;
  p.destination_type = DestinationType::Link;
  p.packet_type = type;
  p.destination_hash = link_id;
  p.context = ctx;
  p.data = std::move(payload);
  return p;
}

std::optional<Packet> Link::send_packet(std::uint8_t ctx, ByteView payload) {
  Bytes data;
  std::size_t mtu;
  {
    MutexLock lock(p_->mutex);
    if (p_->status == LinkStatus::Closed || !p_->token) return std::nullopt;
    data = encrypted_context(ctx) ? p_->token->encrypt(payload) : Bytes(payload.begin(), payload.end());
    mtu = p_->mtu;
    if (data.size() + kHeaderMinSize > mtu) return std::nullopt;
    p_->last_outbound = Clock::now();
  }
  Packet packet = link_packet(link_id_, PacketType::Data, ctx, std::move(data));
  if (!transmit(packet, mtu)) return std::nullopt;
  return packet;
}

std::optional<Packet> Link::send_proof_packet(std::uint8_t ctx, ByteView payload) {
  std::size_t mtu;
  {
    MutexLock lock(p_->mutex);
    if (p_->status == LinkStatus::Closed) return std::nullopt;
    mtu = p_->mtu;
    if (payload.size() + kHeaderMinSize > mtu) return std::nullopt;
    p_->last_outbound = Clock::now();
  }
  Packet packet = link_packet(link_id_, PacketType::Proof, ctx, Bytes(payload.begin(), payload.end()));
  if (!transmit(packet, mtu)) return std::nullopt;
  return packet;
}

bool Link::send(ByteView plaintext) {
  const LinkStatus s = status();
  if (s != LinkStatus::Active && s != LinkStatus::Stale) return false;
  if (plaintext.size() > mdu()) return false;
  return send_packet(context::NONE, plaintext).has_value();
}

bool Link::identify(const Identity& identity) {
  if (!initiator_ || status() != LinkStatus::Active) return false;
  const Bytes& pub = identity.public_key();
  const Bytes signature = identity.sign(concat(link_id_, pub));
  return send_packet(context::LINKIDENTIFY, concat(pub, signature)).has_value();
}

std::optional<std::size_t> Link::expects_response(ByteView request_id) {
  MutexLock lock(p_->mutex);
  auto it = p_->receipts.find(Bytes(request_id.begin(), request_id.end()));
  if (it == p_->receipts.end()) return std::nullopt;
  return it->second->max_response_size().value_or(std::numeric_limits<std::size_t>::max());
}

bool Link::accepts_request(std::size_t data_size) {
  auto listener = p_->listener.lock();
  if (!listener || status() != LinkStatus::Active) return false;
  MutexLock lock(listener->mutex_);
  return !listener->handlers_.empty() && data_size <= listener->max_request_size_;
}

void Link::response_progress(ByteView request_id, const TransferProgress& progress) {
  std::shared_ptr<RequestReceipt> receipt;
  {
    MutexLock lock(p_->mutex);
    auto it = p_->receipts.find(Bytes(request_id.begin(), request_id.end()));
    if (it == p_->receipts.end()) return;
    receipt = it->second;
  }
  receipt->mark_receiving(progress);
}

// ---- request handling (responder) ----

namespace {

void answer_request(Link& link, const std::shared_ptr<LinkListener>& listener_ptr, const Bytes& request_id,
                    const Bytes& packed, const std::vector<RequestHandler>& handlers, std::size_t max_size,
                    const std::optional<Identity>& remote, const std::function<void(const Bytes&)>& send_small,
                    const std::function<void(Bytes, const RequestHandler&)>& send_big) {
  (void)listener_ptr;
  if (packed.size() > max_size) return;
  auto request = unpack_request(packed);
  if (!request) return;
  const RequestHandler* handler = nullptr;
  for (const auto& h : handlers) {
    if (path_hash(h.path) == request->path_hash) handler = &h;
  }
  if (!handler || !request_allowed(*handler, remote)) return;  // silently no response
  std::optional<Value> response;
  try {
    response = handler->generator(RequestContext{handler->path, request->data, request_id, link.link_id(), remote,
                                                 request->requested_at});
  } catch (const std::exception&) {
    return;  // a failing generator answers nothing
  }
  if (!response) return;
  Bytes out = pack_response(request_id, *response);
  if (out.size() <= link.mdu()) {
    send_small(out);
  } else {
    send_big(std::move(out), *handler);
  }
}

}  // namespace

void Link::resource_received(ResourceKind kind, std::optional<Bytes> request_id, Bytes data) {
  if (kind == ResourceKind::Response) {
    auto response = unpack_response(data);
    Bytes().swap(data);  // the packed form is not needed once unpacked: a large one is let go at once
    if (!response) {
      resource_failed(kind, request_id);
      return;
    }
    std::shared_ptr<RequestReceipt> receipt;
    {
      MutexLock lock(p_->mutex);
      auto it = p_->receipts.find(response->request_id);
      if (it == p_->receipts.end()) return;
      receipt = it->second;
      p_->receipts.erase(it);
    }
    receipt->complete(std::move(response->response));
  } else if (kind == ResourceKind::Request) {
    auto listener = p_->listener.lock();
    if (!listener) return;
    // The request id of a request sent as a resource is the truncated hash of the packed request.
    handle_request(crypto::truncated_hash(data), data);
  }
}

void Link::resource_failed(ResourceKind kind, std::optional<Bytes> request_id) {
  if (kind == ResourceKind::Plain || !request_id) return;
  std::shared_ptr<RequestReceipt> receipt;
  {
    MutexLock lock(p_->mutex);
    auto it = p_->receipts.find(*request_id);
    if (it == p_->receipts.end()) return;
    receipt = it->second;
    p_->receipts.erase(it);
  }
  receipt->fail();
}

void Link::handle_request(const Bytes& request_id, const Bytes& packed) {
  auto listener = p_->listener.lock();
  if (!listener) return;
  std::vector<RequestHandler> handlers;
  std::size_t max_size;
  {
    MutexLock lock(listener->mutex_);
    handlers = listener->handlers_;
    max_size = listener->max_request_size_;
  }
  const auto remote = remote_identity();
  answer_request(*this, listener, request_id, packed, handlers, max_size, remote,
                 [this, &request_id](const Bytes& out) {
                   auto sent = send_packet(context::RESPONSE, out);
                   if (!sent) return;
                   MutexLock lock(p_->mutex);
                   if (auto it = p_->answered.find(request_id); it != p_->answered.end()) it->second = std::move(*sent);
                 },
                 [this, &request_id](Bytes out, const RequestHandler& handler) {
                   ResourceSendOptions options;
                   options.kind = ResourceKind::Response;
                   options.request_id = request_id;
                   options.auto_compress = handler.auto_compress;
                   options.compress_limit = handler.compress_limit;
                   // Too large for a packet and no resources: no response.
                   with_resource_layer([&](ResourceLayer& layer) { layer.send(std::move(out), options, [](bool) {}); });
                 });
}

bool Link::transmit(const Packet& packet, std::size_t max_size) {
  auto manager = p_->manager.lock();
  return manager && manager->send(packet, p_->attached, max_size);
}

bool Link::with_resource_layer(const std::function<void(ResourceLayer&)>& call) {
  auto pass = p_->resource_gate.enter();
  if (!pass) return false;
  ResourceLayer* layer;
  {
    MutexLock lock(p_->mutex);
    if (p_->resources_closed) return false;
    layer = p_->resources.get();
  }
  if (!layer) return false;
  call(*layer);  // the layer lives as long as the link; the pass keeps close() waiting
  return true;
}

// ---- requests (initiator) ----

std::shared_ptr<RequestReceipt> Link::request(const std::string& path, const Value& data, RequestCallbacks callbacks,
                                              std::optional<Clock::duration> timeout) {
  Bytes packed = pack_request(unix_now(), path, data);
  double rtt_now;
  std::size_t mtu_now;
  std::size_t mdu_now;
  {
    MutexLock lock(p_->mutex);
    if (p_->status != LinkStatus::Active && p_->status != LinkStatus::Stale)
      throw std::logic_error("requests need an established link");
    rtt_now = p_->rtt;
    mtu_now = p_->mtu;
    mdu_now = link_mdu(mtu_now);
  }
  const auto deadline = Clock::now() + timeout.value_or(seconds(rtt_now * 6 + 11.25));
  if (packed.size() <= mdu_now) {
    Bytes token = encrypt(packed);
    Packet packet = link_packet(link_id_, PacketType::Data, context::REQUEST, std::move(token));
    auto receipt = std::make_shared<RequestReceipt>(packet.truncated_hash(), deadline, std::move(callbacks));
    {
      MutexLock lock(p_->mutex);
      p_->receipts[receipt->request_id()] = receipt;
      p_->unanswered[receipt->request_id()] = Private::Unanswered{packet, Clock::now(), 0};
      p_->last_outbound = Clock::now();
    }
    if (!transmit(packet, mtu_now)) {
      {
        MutexLock lock(p_->mutex);
        p_->receipts.erase(receipt->request_id());
        p_->unanswered.erase(receipt->request_id());
      }
      receipt->fail();
    }
    return receipt;
  }
  auto receipt = std::make_shared<RequestReceipt>(crypto::truncated_hash(packed), deadline, std::move(callbacks));
  {
    MutexLock lock(p_->mutex);
    p_->receipts[receipt->request_id()] = receipt;
  }
  ResourceSendOptions options;
  options.kind = ResourceKind::Request;
  options.request_id = receipt->request_id();
  std::weak_ptr<RequestReceipt> weak = receipt;
  std::weak_ptr<Link> self = weak_from_this();
  const bool sent = with_resource_layer([&](ResourceLayer& layer) {
    layer.send(std::move(packed), options, [weak, self](bool delivered) {
      auto r = weak.lock();
      if (!r) return;
      if (delivered) {
        r->mark_delivered();
      } else if (auto link = self.lock()) {
        link->resource_failed(ResourceKind::Request, r->request_id());
      }
    });
  });
  if (!sent) {
    {
      MutexLock lock(p_->mutex);
      p_->receipts.erase(receipt->request_id());
    }
    receipt->fail();
  }
  return receipt;
}

// ---- opening and accepting ----

std::shared_ptr<Link> Link::open(Transport& transport, const Destination& destination, LinkCallbacks callbacks,
                                 LinkOptions options) {
  if (destination.type() != DestinationType::Single || destination.direction() != Direction::Out ||
      !destination.identity())
    throw std::invalid_argument("links go to OUT SINGLE destinations with a known identity");
  auto manager = LinkManager::of(transport);
  std::shared_ptr<Link> link(new Link());
  Private& init = *link->p_;
  init.manager = manager;
  init.peer_identity = destination.identity();
  init.destination_hash = destination.hash();
  init.callbacks = std::move(callbacks);

  std::size_t mtu = std::min(options.mtu, kMtu);  // without a known interface, the base MTU
  unsigned hops = 1;
  double bitrate = 0;
  if (auto path = transport.path(destination.hash())) {
    hops = path->hops;
    if (auto iface = path->interface.lock()) {
      init.attached = iface;
      mtu = std::min(options.mtu, link_mtu_limit(*iface));
      bitrate = static_cast<double>(iface->bitrate());
    }
  }
  mtu = std::max(mtu, kMinLinkMtu);

  const Bytes x_private = crypto::random_bytes(32);
  const Bytes ed_seed = crypto::random_bytes(32);
  Packet request;
  request.destination_type = DestinationType::Single;
  request.packet_type = PacketType::LinkRequest;
  request.destination_hash = destination.hash();
  request.data = concat(crypto::x25519_public_key(x_private), crypto::ed25519_public_key(ed_seed),
                        signalling_bytes(mtu));

  link->initiator_ = true;
  link->link_id_ = link_id_of(request);
  {
    Private& s = *link->p_;
    MutexLock lock(s.mutex);
    s.own_x25519_private = x_private;
    s.own_ed25519_seed = ed_seed;
    s.signalled_mtu = mtu;
    s.request_time = Clock::now();
    s.link_request = request;
    // The link request and its proof, with their framing, are about 220 bytes on the air.
    s.expected_rtt = bitrate > 0 ? estimated_round_trip(static_cast<std::uint64_t>(bitrate), hops, 220) : 0.0;
    const double first_hop = 6.0 + (bitrate > 0 ? kMtu * 8.0 / bitrate : 0.0);
    s.establishment_deadline =
        s.request_time + options.establishment_timeout.value_or(seconds(first_hop + 6.0 * std::max(1u, hops)));
  }
  if (!manager->add(link)) {
    link->close(TeardownReason::Timeout, false);  // the transport has stopped
    return link;
  }
  const bool went_out = link->transmit(request, kMtu);
  {
    MutexLock lock(link->p_->mutex);
    link->p_->request_went_out = went_out;
  }
  return link;
}

std::shared_ptr<LinkListener> Link::listen(Transport& transport, std::shared_ptr<const Destination> destination,
                                           LinkCallbacks callbacks) {
  if (!destination || destination->type() != DestinationType::Single || destination->direction() != Direction::In ||
      !destination->identity() || !destination->identity()->has_private_key())
    throw std::invalid_argument("links are accepted on IN SINGLE destinations with a private key");
  if (!transport.is_local(destination->hash()))
    throw std::invalid_argument("the destination is not registered with the transport");
  auto manager = LinkManager::of(transport);
  std::shared_ptr<LinkListener> listener(new LinkListener());
  listener->destination_ = std::move(destination);
  listener->callbacks_ = std::move(callbacks);
  listener->manager_ = manager;
  manager->add_listener(listener);
  return listener;
}

void Link::accept(LinkManager& manager, const std::shared_ptr<LinkListener>& listener, const Packet& p,
                  Interface& from) {
  if (p.data.size() != kLinkRequestSize && p.data.size() != kLinkRequestSize + kSignallingSize) return;
  std::size_t mtu = kMtu;
  Bytes signalling;
  if (p.data.size() > kLinkRequestSize) {
    auto sig = parse_signalling(ByteView(p.data).subspan(kLinkRequestSize));
    if (!sig || sig->mode != kLinkModeAes256Cbc) return;  // only AES-256-CBC links
    mtu = std::min(sig->mtu, link_mtu_limit(from));
    if (mtu < kMinLinkMtu) return;
    signalling = signalling_bytes(mtu);
  }
  const Bytes link_id = link_id_of(p);
  if (auto known = manager.find(link_id)) {
    // A repeated request: while the link waits for its RTT packet, our proof may have been
    // lost, so it goes again; any other repeat is dropped.
    std::optional<Packet> proof;
    {
      MutexLock lock(known->p_->mutex);
      if (!known->initiator_ && known->p_->status == LinkStatus::Handshake) proof = known->p_->proof;
    }
    if (proof) manager.send(*proof, known->p_->attached);
    return;
  }

  const Identity& identity = *listener->destination().identity();
  const Bytes x_private = crypto::random_bytes(32);
  const Bytes x_public = crypto::x25519_public_key(x_private);
  const Bytes peer_x(p.data.begin(), p.data.begin() + 32);
  auto shared = crypto::x25519_shared_secret(x_private, peer_x);
  if (!shared) return;
  const Bytes derived = crypto::hkdf(64, *shared, link_id);

  std::shared_ptr<Link> link(new Link());
  Private& init = *link->p_;
  init.manager = manager.weak_from_this();
  init.listener = listener;
  init.destination_hash = listener->destination().hash();
  init.callbacks = listener->callbacks_;
  init.attached = manager.interface_of(from);
  link->initiator_ = false;
  link->link_id_ = link_id;
  {
    Private& s = *link->p_;
    MutexLock lock(s.mutex);
    s.status = LinkStatus::Handshake;
    s.own_x25519_private = x_private;
    s.peer_x25519_public = peer_x;
    s.token.emplace(derived);
    s.mtu = mtu;
    s.request_time = Clock::now();
    s.last_outbound = s.request_time;
    s.establishment_deadline = s.request_time + seconds(6.0 * std::max<unsigned>(1, p.hops) + 360.0);
  }
  const Bytes signed_data = concat(link_id, x_public, ByteView(identity.public_key()).last(32), signalling);
  const Packet proof =
      link_packet(link_id, PacketType::Proof, context::LRPROOF, concat(identity.sign(signed_data), x_public, signalling));
  {
    MutexLock lock(link->p_->mutex);
    link->p_->proof = proof;
  }
  if (!manager.add(link)) return;
  manager.send(proof, link->p_->attached);
}

// ---- receiving ----

void Link::receive(const Packet& p) {
  Private& s = *p_;
  const auto now = Clock::now();
  LinkStatus status_now;
  {
    MutexLock lock(s.mutex);
    status_now = s.status;
  }
  if (status_now == LinkStatus::Closed) return;

  if (p.packet_type == PacketType::Proof) {
    if (p.context == context::LRPROOF) {
      if (initiator_ && status_now == LinkStatus::Pending) on_proof(p, now);
      return;
    }
    if (p.context == context::RESOURCE_PRF) {
      touch(now);
      with_resource_layer([&](ResourceLayer& layer) { layer.on_packet(p.context, p.data, p); });
    }
    return;  // packet proofs we did not ask for are ignored
  }
  if (p.packet_type != PacketType::Data) return;

  if (p.context == context::LRRTT) {
    if (!initiator_ && status_now == LinkStatus::Handshake) on_rtt(p, now);
    return;
  }
  if (!initiator_ && status_now == LinkStatus::Handshake && encrypted_context(p.context) && decrypt(p.data)) {
    // The RTT packet was lost on the way: a packet that verifies with the link's keys shows that
    // the initiator holds them and took the link as established.
    {
      MutexLock lock(s.mutex);
      s.rtt = std::chrono::duration<double>(now - s.request_time).count();
    }
    activate(now);
    status_now = status();
  }
  if (status_now != LinkStatus::Active && status_now != LinkStatus::Stale) return;

  if (p.context == context::KEEPALIVE) {
    if (p.data.size() != 1) return;
    if (initiator_) {
      if (p.data[0] == 0xFE) touch(now);  // our own keepalive echoed back ("ff") does not count
      return;
    }
    if (p.data[0] != 0xFF) return;
    bool answer;
    {
      MutexLock lock(s.mutex);
      answer = now - s.last_outbound >= link_timers(s.rtt).keepalive;
    }
    touch(now);
    if (answer) send_packet(context::KEEPALIVE, Bytes{0xFE});
    return;
  }

  std::optional<Bytes> plaintext;
  if (encrypted_context(p.context)) {
    plaintext = decrypt(p.data);
    if (!plaintext) return;  // does not verify: ignored
  } else {
    plaintext = p.data;
  }
  touch(now);

  switch (p.context) {
    case context::NONE:
      if (s.callbacks.packet) s.callbacks.packet(*this, *plaintext);
      return;
    case context::LINKIDENTIFY: {
      if (initiator_ || plaintext->size() != 128) return;
      const ByteView pub = ByteView(*plaintext).first(64);
      const ByteView signature = ByteView(*plaintext).subspan(64);
      auto identity = Identity::from_public_key(pub);
      if (!identity || !identity->verify(signature, concat(link_id_, pub))) return;
      {
        MutexLock lock(s.mutex);
        s.remote_identity = identity;
      }
      if (s.callbacks.remote_identified) s.callbacks.remote_identified(*this, *identity);
      return;
    }
    case context::LINKCLOSE:
      if (*plaintext == link_id_)
        close(initiator_ ? TeardownReason::DestinationClosed : TeardownReason::InitiatorClosed, false);
      return;
    case context::REQUEST:
      if (!initiator_ && status_now == LinkStatus::Active) {
        const Bytes request_id = p.truncated_hash();
        if (!answer_again(request_id)) handle_request(request_id, *plaintext);
      }
      return;
    case context::RESPONSE: {
      auto response = unpack_response(*plaintext);
      if (!response) return;
      std::shared_ptr<RequestReceipt> receipt;
      {
        MutexLock lock(s.mutex);
        auto it = s.receipts.find(response->request_id);
        if (it == s.receipts.end()) return;  // unknown request id: dropped
        receipt = it->second;
        s.receipts.erase(it);
      }
      receipt->complete(std::move(response->response), now);
      return;
    }
    default:
      if (resource_context(p.context)) {
        with_resource_layer([&](ResourceLayer& layer) { layer.on_packet(p.context, *plaintext, p); });
      }
      return;  // CHANNEL and others: ignored
  }
}

bool Link::answer_again(const Bytes& request_id) {
  constexpr std::size_t kRemembered = 32;
  std::optional<Packet> response;
  std::size_t mtu_now;
  {
    MutexLock lock(p_->mutex);
    mtu_now = p_->mtu;
    auto it = p_->answered.find(request_id);
    if (it == p_->answered.end()) {
      p_->answered.emplace(request_id, std::nullopt);
      p_->answered_order.push_back(request_id);
      if (p_->answered_order.size() > kRemembered) {
        p_->answered.erase(p_->answered_order.front());
        p_->answered_order.pop_front();
      }
      return false;
    }
    response = it->second;
  }
  // Still being answered, or answered by a resource (which has retries of its own): nothing to do.
  if (response) transmit(*response, mtu_now);
  return true;
}

void Link::touch(Clock::time_point now) {
  MutexLock lock(p_->mutex);
  p_->last_inbound = now;
  if (p_->status == LinkStatus::Stale) p_->status = LinkStatus::Active;
}

void Link::on_proof(const Packet& p, Clock::time_point now) {
  Private& s = *p_;
  if (p.data.size() != kLinkProofSize && p.data.size() != kLinkProofSize + kSignallingSize) return;
  const ByteView data(p.data);
  const ByteView signature = data.first(64);
  const ByteView peer_x = data.subspan(64, 32);
  const ByteView signalling = data.subspan(kLinkProofSize);
  const Identity& peer = *s.peer_identity;
  if (!peer.verify(signature, concat(link_id_, peer_x, ByteView(peer.public_key()).last(32), signalling))) return;
  std::size_t mtu = kMtu;
  bool mode_ok = true;
  if (!signalling.empty()) {
    auto sig = parse_signalling(signalling);
    mode_ok = sig && sig->mode == kLinkModeAes256Cbc;
    if (sig) mtu = sig->mtu;
  }
  std::optional<Bytes> shared;
  {
    MutexLock lock(s.mutex);
    if (s.status != LinkStatus::Pending) return;
    shared = crypto::x25519_shared_secret(s.own_x25519_private, peer_x);
    if (shared && mode_ok) {
      mtu = std::clamp(mtu, kMinLinkMtu, s.signalled_mtu);
      s.status = LinkStatus::Handshake;
    }
  }
  if (!mode_ok) {
    close(TeardownReason::Timeout, false);
    return;
  }
  if (!shared) return;
  const Bytes derived = crypto::hkdf(64, *shared, link_id_);
  double rtt;
  {
    MutexLock lock(s.mutex);
    s.token.emplace(derived);
    s.peer_x25519_public.assign(peer_x.begin(), peer_x.end());
    s.mtu = mtu;
    s.rtt = rtt = std::chrono::duration<double>(now - s.request_time).count();
  }
  // The responder takes requests only once the RTT packet made its side ACTIVE, so the RTT
  // packet is handed to the interface before anyone can see this side ACTIVE and send on it.
  send_packet(context::LRRTT, pack(Value(rtt)));
  activate(now);
}

void Link::on_rtt(const Packet& p, Clock::time_point now) {
  auto plaintext = decrypt(p.data);
  if (!plaintext) return;
  auto value = unpack(*plaintext);
  std::optional<double> rtt = value ? value->as_float() : std::nullopt;
  if (!rtt) {
    close(TeardownReason::Timeout, true);
    return;
  }
  {
    MutexLock lock(p_->mutex);
    if (p_->status != LinkStatus::Handshake) return;
    const double measured = std::chrono::duration<double>(now - p_->request_time).count();
    p_->rtt = std::max(measured, std::isfinite(*rtt) ? std::clamp(*rtt, 0.0, 60.0) : 0.0);
  }
  activate(now);
}

void Link::activate(Clock::time_point now) {
  // The resource layer is in place before the link turns ACTIVE: a request made (or a resource
  // advertised by the peer on another thread) the moment it does finds the layer.
  std::unique_ptr<ResourceLayer> layer;
  if (auto factory = current_factory()) layer = factory(*this);
  {
    MutexLock lock(p_->mutex);
    if (p_->status != LinkStatus::Handshake) return;  // closed meanwhile (or a repeated RTT packet)
    p_->resources = std::move(layer);
    p_->status = LinkStatus::Active;
    p_->activated_at = p_->last_inbound = p_->last_keepalive = now;
  }
  p_->changed.notify_all();
  if (p_->callbacks.established) p_->callbacks.established(*this);
}

// ---- timers and teardown ----

void Link::tick(Clock::time_point now) {
  Private& s = *p_;
  enum class Action { None, Close, StaleClose, Keepalive } action = Action::None;
  std::vector<std::shared_ptr<RequestReceipt>> expired;
  std::vector<Packet> resend;   // packets whose answer is overdue
  bool resending_link_request = false;
  std::size_t mtu_now;
  {
    MutexLock lock(s.mutex);
    mtu_now = s.mtu;
    switch (s.status) {
      case LinkStatus::Pending:
      case LinkStatus::Handshake:
        if (now >= s.establishment_deadline) {
          action = Action::Close;
        } else if (initiator_ && s.status == LinkStatus::Pending &&
                   (s.request_went_out ? now >= s.request_time + resend_interval(s.expected_rtt, s.request_resends)
                                       : true)) {
          // No proof yet: the request (or the proof) was lost, or the request never left because
          // no interface was online. The same request goes again.
          resend.push_back(s.link_request);
          resending_link_request = true;
          if (s.request_went_out) s.request_resends++;
          s.request_time = now;
        }
        break;
      case LinkStatus::Active:
      case LinkStatus::Stale: {
        const auto timers = link_timers(s.rtt);
        const auto inbound = std::max(s.last_inbound, s.activated_at);
        if (s.status == LinkStatus::Active && now >= inbound + timers.stale_time) {
          s.status = LinkStatus::Stale;
          s.stale_since = now;
        }
        if (s.status == LinkStatus::Stale && now >= s.stale_since + seconds(s.rtt * 4 + 5)) {
          action = Action::StaleClose;
        } else if (initiator_ && (now >= inbound + timers.keepalive || now >= s.last_outbound + timers.keepalive) &&
                   now >= s.last_keepalive + timers.keepalive) {
          action = Action::Keepalive;
          s.last_keepalive = now;
        }
        break;
      }
      case LinkStatus::Closed: return;
    }
    for (auto it = s.receipts.begin(); it != s.receipts.end();) {
      if (now >= it->second->deadline() || it->second->concluded()) {
        expired.push_back(it->second);
        it = s.receipts.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = s.unanswered.begin(); it != s.unanswered.end();) {
      auto receipt = s.receipts.find(it->first);
      // Answered, answering by resource, or given up: nothing more to send.
      if (receipt == s.receipts.end() || receipt->second->status() != RequestReceipt::Status::Sent) {
        it = s.unanswered.erase(it);
        continue;
      }
      if (now >= it->second.sent + resend_interval(s.rtt, it->second.resends)) {
        resend.push_back(it->second.packet);
        it->second.sent = now;
        it->second.resends++;
      }
      ++it;
    }
  }
  for (auto& r : expired) r->fail();
  for (const Packet& packet : resend) {
    const bool went_out = transmit(packet, packet.packet_type == PacketType::LinkRequest ? kMtu : mtu_now);
    if (resending_link_request && packet.packet_type == PacketType::LinkRequest) {
      MutexLock lock(s.mutex);
      s.request_went_out = s.request_went_out || went_out;
    }
  }
  switch (action) {
    case Action::Close: close(TeardownReason::Timeout, status() != LinkStatus::Pending); return;
    case Action::StaleClose: close(TeardownReason::Timeout, true); return;
    case Action::Keepalive: send_packet(context::KEEPALIVE, Bytes{0xFF}); break;
    case Action::None: break;
  }
  with_resource_layer([&](ResourceLayer& layer) { layer.tick(now); });
}

void Link::teardown() {
  const LinkStatus s = status();
  if (s == LinkStatus::Closed) return;
  close(initiator_ ? TeardownReason::InitiatorClosed : TeardownReason::DestinationClosed, s != LinkStatus::Pending);
}

void Link::close(TeardownReason reason, bool notify_peer) {
  if (notify_peer) send_packet(context::LINKCLOSE, link_id_);
  std::map<Bytes, std::shared_ptr<RequestReceipt>> receipts;
  ResourceLayer* layer = nullptr;
  {
    MutexLock lock(p_->mutex);
    if (p_->status == LinkStatus::Closed) return;
    p_->status = LinkStatus::Closed;
    p_->reason = reason;
    p_->token.reset();  // forget the keys
    p_->own_x25519_private.clear();
    p_->own_ed25519_seed.clear();
    receipts.swap(p_->receipts);
    if (!p_->resources_closed) layer = p_->resources.get();
    p_->resources_closed = true;
  }
  // Calls into the layer on other threads finish first; none start after this.
  p_->resource_gate.close();
  if (layer) layer->close();
  for (auto& [id, r] : receipts) r->fail();
  auto self = shared_from_this();  // keep alive while the manager lets go
  if (auto manager = p_->manager.lock()) manager->remove(link_id_);
  if (p_->callbacks.closed) p_->callbacks.closed(*this, reason);
  // Waiters wake last: when await_established() reports the close, its callback has run.
  p_->changed.notify_all();
}

// ---- manager ----

std::vector<std::shared_ptr<Link>> LinkManager::links_of(const LinkListener* listener) {
  std::vector<std::shared_ptr<Link>> out;
  MutexLock lock(mutex_);
  for (auto& [id, link] : links_) {
    if (link->p_->listener.lock().get() == listener) out.push_back(link);
  }
  return out;
}

void LinkManager::on_packet(const Packet& p, Interface& from) {
  try {
    if (p.packet_type == PacketType::LinkRequest) {
      std::shared_ptr<LinkListener> listener;
      {
        MutexLock lock(mutex_);
        auto it = listeners_.find(p.destination_hash);
        if (it == listeners_.end()) return;
        listener = it->second.lock();
        if (!listener) {
          listeners_.erase(it);
          return;
        }
      }
      Link::accept(*this, listener, p, from);
      return;
    }
    std::shared_ptr<Link> link;
    {
      MutexLock lock(mutex_);
      auto it = links_.find(p.destination_hash);
      if (it == links_.end()) return;
      link = it->second;
    }
    link->receive(p);
  } catch (const std::exception&) {
    // Malformed link traffic never takes the receive path down.
  }
}

void LinkManager::run() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    cv_.wait_for(mutex_, 100ms, [&]() REQUIRES(mutex_) { return stopping_; });
    if (stopping_) break;
    std::vector<std::shared_ptr<Link>> links;
    links.reserve(links_.size());
    for (auto& [id, link] : links_) links.push_back(link);
    lock.unlock();
    const auto now = Clock::now();
    for (auto& link : links) {
      try {
        link->tick(now);
      } catch (const std::exception&) {
      }
    }
    links.clear();
    lock.lock();
  }
}

// ---- listener ----

LinkListener::~LinkListener() = default;

void LinkListener::register_request_handler(RequestHandler handler) {
  if (handler.path.empty() || !handler.generator) throw std::invalid_argument("a request handler needs a path and a generator");
  MutexLock lock(mutex_);
  for (auto& h : handlers_) {
    if (h.path == handler.path) {
      h = std::move(handler);
      return;
    }
  }
  handlers_.push_back(std::move(handler));
}

void LinkListener::deregister_request_handler(const std::string& path) {
  MutexLock lock(mutex_);
  std::erase_if(handlers_, [&](const RequestHandler& h) { return h.path == path; });
}

void LinkListener::set_max_request_size(std::size_t bytes) {
  MutexLock lock(mutex_);
  max_request_size_ = bytes;
}

std::vector<std::shared_ptr<Link>> LinkListener::links() const {
  auto manager = manager_.lock();
  if (!manager) return {};
  return manager->links_of(this);
}

}  // namespace rns
