// Friends found nearby: what this node says about itself in its announce (the site name, when it
// shares), and the other Bracken instances it has heard announce themselves.
//
// The name rides in the announce's application data: the UTF-8 bytes of the name and nothing
// else, so any Reticulum node validates and passes the announce on as it does every other
// (the data is covered by the announce's signature and is otherwise opaque). Received names
// are hostile text: anyone can announce anything under Bracken's aspect.
//
// Thread-safety: everything here may be called from any thread. The heard list takes its own
// lock; the stack calls the listener on its receive threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns/bytes.hpp"
#include "rns/reticulum.hpp"
#include "util/thread_annotations.hpp"

namespace bracken::mesh {

// Bytes of UTF-8 at most in an announced name, sent or kept.
inline constexpr std::size_t MAX_ANNOUNCED_NAME = 64;
// Instances kept in the heard list; past it the one heard longest ago goes.
inline constexpr std::size_t MAX_HEARD = 256;

// The application data of this node's announce: the site name cut to MAX_ANNOUNCED_NAME bytes
// on a character boundary, only while sharing is on; none otherwise (or for a blank name).
std::optional<rns::Bytes> announce_app_data(bool sharing, std::string_view site_name);
// A received name made safe to keep: invalid UTF-8 and control characters (C0, DEL, C1 and the
// bidirectional overrides and isolates) removed, white space at both ends trimmed, cut to
// MAX_ANNOUNCED_NAME bytes on a character boundary. Empty when nothing is left. Not escaped:
// pages escape it as every value.
std::string name_from_app_data(rns::ByteView data);

struct HeardInstance {
  std::string dest_hash;  // 32 lower-case hexadecimal digits
  std::string name;       // empty when it announced none
  std::chrono::system_clock::time_point last_heard;
  unsigned hops = 0;      // as the path records it: 1 for a direct neighbour
};

// The instances heard, most recently heard first. Lives as long as the process.
class HeardInstances {
 public:
  void record(HeardInstance instance);
  std::vector<HeardInstance> list() const;
  void clear();

 private:
  mutable util::Mutex mutex_;
  std::vector<HeardInstance> heard_ GUARDED_BY(mutex_);  // most recent first
};
HeardInstances& heard_instances();

// Registers, on the stack, a listener for announces of Bracken's own destination name
// ("bracken.server") that records every instance but `own_hash` in heard_instances(). The heard
// list is emptied first: it holds what this run has heard.
void listen_for_instances(rns::Reticulum& stack, const rns::Bytes& own_hash);

// Announces the node's destination with `app_data` and keeps the stack (weakly) and the data,
// so that announce_if_changed can announce again.
void announce_node(const std::shared_ptr<rns::Reticulum>& stack, const rns::Bytes& destination_hash,
                   std::optional<rns::Bytes> app_data);
// Announces again when `app_data` differs from the last announce's (the name or sharing
// changed). False when it is the same or no node is attached. Throws as the stack's announce.
// Two announces are at least a second apart (receivers keep one per second): a call within a
// second of the last announce waits for the next second.
bool announce_if_changed(std::optional<rns::Bytes> app_data);
// Forgets the node (the stop, before the stack stops).
void detach_announcer();

}  // namespace bracken::mesh
