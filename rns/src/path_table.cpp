// The leaf's path table (when to replace a path, expiry) and the outbound decision.
#include "rns/transport.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace rns {

// Returns 0 when no blobs are stored, so an announce with a timestamp above 0 counts as newer.
std::uint64_t PathEntry::latest_emission() const {
  std::uint64_t latest = 0;
  for (const Bytes& blob : random_blobs) latest = std::max(latest, emission_timestamp(blob));
  return latest;
}

bool PathEntry::has_blob(ByteView random_blob) const {
  return std::any_of(random_blobs.begin(), random_blobs.end(), [&](const Bytes& b) {
    return std::equal(b.begin(), b.end(), random_blob.begin(), random_blob.end());
  });
}

std::chrono::seconds path_lifetime(InterfaceMode mode) {
  using namespace std::chrono_literals;
  switch (mode) {
    case InterfaceMode::AccessPoint: return 24h;
    case InterfaceMode::Roaming: return 6h;
    default: return 7 * 24h;
  }
}

// Decides whether an announce may replace the stored path. An unknown destination is accepted;
// otherwise hop count, emission time and the blobs already seen decide, which keeps replayed
// announces from moving a path.
bool PathTable::should_update(ByteView destination, unsigned hops, ByteView random_blob,
                              Clock::time_point now) const {
  const PathEntry* known = find(destination);
  if (!known) return true;
  const bool blob_is_new = !known->has_blob(random_blob);
  const std::uint64_t emitted = emission_timestamp(random_blob);
  const std::uint64_t latest = known->latest_emission();
  if (hops <= known->hops) return blob_is_new && emitted > latest;
  // A longer path: only when the stored one is stale, or this announce is newer.
  if (now >= known->expires) return blob_is_new;
  if (emitted > latest) return blob_is_new;
  // The same announce may arrive again over a longer route. It is taken when the stored path is
  // unresponsive, and its blob may already be known here.
  return emitted == latest && known->state == PathEntry::State::Unresponsive;
}

void PathTable::update(ByteView destination, PathEntry entry) {
  Bytes key(destination.begin(), destination.end());
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    std::deque<Bytes> blobs = std::move(it->second.random_blobs);
    for (Bytes& b : entry.random_blobs)
      if (!it->second.has_blob(b)) blobs.push_back(std::move(b));
    // The history moves on to the new entry, since has_blob and latest_emission must still know
    // announces from the replaced path. Older blobs stand in front, so the trimming below drops
    // the oldest first.
    entry.random_blobs = std::move(blobs);
  }
  while (entry.random_blobs.size() > PathEntry::kMaxRandomBlobs) entry.random_blobs.pop_front();
  entries_[std::move(key)] = std::move(entry);
}

// The pointer leads into the table and must not be used after its entry is erased.
const PathEntry* PathTable::find(ByteView destination) const {
  auto it = entries_.find(Bytes(destination.begin(), destination.end()));
  return it == entries_.end() ? nullptr : &it->second;
}

PathEntry* PathTable::find(ByteView destination) {
  auto it = entries_.find(Bytes(destination.begin(), destination.end()));
  return it == entries_.end() ? nullptr : &it->second;
}

bool PathTable::remove(ByteView destination) { return entries_.erase(Bytes(destination.begin(), destination.end())) > 0; }

// The entry stays findable until the next cull. Until then should_update treats it as stale and
// accepts a longer path whose blob is new.
void PathTable::expire(ByteView destination) {
  if (PathEntry* e = find(destination)) {
    e->timestamp = Clock::time_point{};
    e->expires = Clock::time_point{};
  }
}

// Paths whose interface has already been destroyed go too, so the count can exceed the paths of
// `gone`.
std::size_t PathTable::remove_interface(const Interface* gone) {
  return std::erase_if(entries_, [&](const auto& kv) {
    auto iface = kv.second.interface.lock();
    return !iface || iface.get() == gone;
  });
}

std::size_t PathTable::cull(Clock::time_point now) {
  return std::erase_if(entries_, [&](const auto& kv) {
    const PathEntry& e = kv.second;
    if (e.timestamp == Clock::time_point{} || now >= e.expires) return true;
    auto iface = e.interface.lock();
    if (!iface) return true;
    // A second limit besides `expires`: the mode is read now, so an interface switched to Roaming
    // loses paths older than 6 hours even if they were stored with a later expiry.
    return now - e.timestamp > path_lifetime(iface->mode());
  });
}

std::size_t PathTable::shrink(std::size_t target, const std::function<bool(const Bytes&)>& keep) {
  if (entries_.size() <= target) return 0;
  std::vector<std::pair<Clock::time_point, const Bytes*>> candidates;
  for (const auto& [destination, e] : entries_)
    if (!keep || !keep(destination)) candidates.emplace_back(e.timestamp, &destination);
  // Kept entries can leave the table above target. With 100 entries, target 80 and 85 kept, 15 are
  // removed, not 20.
  const std::size_t excess = std::min(entries_.size() - target, candidates.size());
  // Moves the oldest `excess` candidates to the front without a full sort. If all candidates must
  // go, the middle iterator equals the end, which is allowed and does nothing.
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The candidates point at keys inside entries_. Copying them first keeps erase from being handed
  // a reference to the key it destroys.
  std::vector<Bytes> gone;
  gone.reserve(excess);
  for (std::size_t i = 0; i < excess; ++i) gone.push_back(*candidates[i].second);
  for (const Bytes& destination : gone) entries_.erase(destination);
  return gone.size();
}

OutboundPlan plan_outbound(const Packet& packet, ByteView wire, const PathEntry* path) {
  OutboundPlan plan;
  plan.wire.assign(wire.begin(), wire.end());
  const bool table_applies = packet.packet_type != PacketType::Announce &&
                             packet.destination_type != DestinationType::Plain &&
                             packet.destination_type != DestinationType::Group &&
                             packet.destination_type != DestinationType::Link;
  // Without a usable path the plan keeps its default route and the unchanged wire bytes.
  if (!table_applies || !path) return plan;
  auto iface = path->interface.lock();
  if (!iface) return plan;
  plan.interface = std::move(iface);
  // insert_into_transport throws on a HEADER_2 packet, so one that already carries a transport id
  // goes out directly as it is.
  if (path->through_transport() && path->next_hop != packet.destination_hash &&
      packet.header_type == HeaderType::Header1) {
    plan.route = OutboundPlan::Route::Transport;
    plan.wire = insert_into_transport(wire, path->next_hop);
  } else {
    plan.route = OutboundPlan::Route::Direct;
  }
  return plan;
}

}  // namespace rns
