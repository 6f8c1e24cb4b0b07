#include "mesh/nearby.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <utility>

#include "mesh/node.hpp"
#include "rns/transport.hpp"
#include "util/unicode.hpp"

namespace bracken::mesh {

namespace {

// Characters that would let a name rewrite what is shown around it: controls, and the
// bidirectional overrides and isolates that turn the text after them around.
bool unwanted(std::int32_t cp) {
  return cp < 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f || cp == 0x061c;
}

// `text` cut to at most `limit` bytes without splitting a character (text is valid UTF-8).
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

struct Announcer {
  util::Mutex mutex;
  std::weak_ptr<rns::Reticulum> stack GUARDED_BY(mutex);
  rns::Bytes destination GUARDED_BY(mutex);
  std::optional<rns::Bytes> app_data GUARDED_BY(mutex);
  std::chrono::sys_seconds last_second GUARDED_BY(mutex){};  // emission time of the last announce
};

// Sends the announce. Receivers keep an announce only when its emission time (whole seconds) is
// later than the last one they kept, so a second announce within the same second would be lost:
// it waits for the next second. No name is sent as empty application data rather than none, as
// the stack would otherwise repeat the name of the last announce.
void send_announce(Announcer& a, rns::Reticulum& stack, const std::optional<rns::Bytes>& app_data)
    REQUIRES(a.mutex) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now <= a.last_second) std::this_thread::sleep_until(a.last_second + std::chrono::seconds(1));
  stack.transport().announce(a.destination, app_data.value_or(rns::Bytes{}));
  a.last_second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}
Announcer& announcer() {
  static Announcer a;
  return a;
}

}  // namespace

std::optional<rns::Bytes> announce_app_data(bool sharing, std::string_view site_name) {
  if (!sharing) return std::nullopt;
  const std::string name = cut(util::unicode_strip(site_name), MAX_ANNOUNCED_NAME);
  if (name.empty()) return std::nullopt;
  return rns::Bytes(reinterpret_cast<const std::uint8_t*>(name.data()),
                    reinterpret_cast<const std::uint8_t*>(name.data()) + name.size());
}

std::string name_from_app_data(rns::ByteView data) {
  // Read no more than a name can hold, whole characters of it: the rest is never looked at.
  const std::string_view raw(reinterpret_cast<const char*>(data.data()),
                             std::min(data.size(), MAX_ANNOUNCED_NAME * 4));
  std::string clean;
  for (const auto& c : util::decode_utf8(raw)) {
    if (unwanted(c.cp)) continue;
    clean.append(c.raw);
  }
  return cut(util::unicode_strip(clean), MAX_ANNOUNCED_NAME);
}

void HeardInstances::record(HeardInstance instance) {
  util::MutexLock lock(mutex_);
  std::erase_if(heard_, [&](const HeardInstance& h) { return h.dest_hash == instance.dest_hash; });
  heard_.insert(heard_.begin(), std::move(instance));
  if (heard_.size() > MAX_HEARD) heard_.resize(MAX_HEARD);
}

std::vector<HeardInstance> HeardInstances::list() const {
  util::MutexLock lock(mutex_);
  return heard_;
}

void HeardInstances::clear() {
  util::MutexLock lock(mutex_);
  heard_.clear();
}

HeardInstances& heard_instances() {
  static HeardInstances heard;
  return heard;
}

void listen_for_instances(rns::Reticulum& stack, const rns::Bytes& own_hash) {
  heard_instances().clear();
  std::string full_name = APP_NAME;
  for (const auto& aspect : ASPECTS) full_name += "." + aspect;
  rns::Transport::AnnounceHandler handler;
  handler.aspect_filter = full_name;
  // An answer to someone's path request is as good a sign of life as any announce.
  handler.receive_path_responses = true;
  handler.callback = [own_hash](const rns::ValidatedAnnounce& announce, unsigned hops) {
    if (announce.destination_hash == own_hash) return;
    HeardInstance heard;
    heard.dest_hash = rns::to_hex(announce.destination_hash);
    if (announce.fields.app_data) heard.name = name_from_app_data(*announce.fields.app_data);
    heard.last_heard = std::chrono::system_clock::now();
    heard.hops = hops;
    heard_instances().record(std::move(heard));
  };
  stack.transport().add_announce_handler(std::move(handler));
}

void announce_node(const std::shared_ptr<rns::Reticulum>& stack, const rns::Bytes& destination_hash,
                   std::optional<rns::Bytes> app_data) {
  Announcer& a = announcer();
  util::MutexLock lock(a.mutex);
  a.destination = destination_hash;
  send_announce(a, *stack, app_data);
  a.stack = stack;
  a.app_data = std::move(app_data);
}

bool announce_if_changed(std::optional<rns::Bytes> app_data) {
  Announcer& a = announcer();
  util::MutexLock lock(a.mutex);
  const auto stack = a.stack.lock();
  if (!stack || a.app_data == app_data) return false;
  send_announce(a, *stack, app_data);
  a.app_data = std::move(app_data);
  return true;
}

void detach_announcer() {
  Announcer& a = announcer();
  util::MutexLock lock(a.mutex);
  a.stack.reset();
  a.destination.clear();
  a.app_data.reset();
}

}  // namespace bracken::mesh
