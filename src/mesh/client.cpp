#include "mesh/client.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "rns/bytes.hpp"
#include "rns/destination.hpp"
#include "rns/link.hpp"
#include "rns/request.hpp"
#include "rns/reticulum.hpp"
#include "rns/value.hpp"
#include "util/thread_annotations.hpp"

namespace bracken::mesh {

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The remote's destination and its request gate (the names the node announces under).
constexpr const char* APP_NAME = "bracken";
constexpr const char* ASPECT = "server";
constexpr const char* REQUEST_PATH = "/bracken";

// The link MTU asked for: as large as signalling carries; the path's interfaces cap it, so a
// TCP path gets large packets and a radio path its own small ones.
constexpr std::size_t LINK_MTU_REQUEST = 0x1FFFFF;

// Bounds on the JSON of an answer, beyond which it is refused before it is built in full: a
// site list is four levels deep, and even 100,000 records with their tags and all_urls stay
// well below this many values.
constexpr int MAX_JSON_DEPTH = 64;
constexpr std::size_t MAX_JSON_VALUES = 4'000'000;

util::Mutex stack_mutex;
std::shared_ptr<rns::Reticulum> the_stack GUARDED_BY(stack_mutex);

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Waits the way every step of an attempt waits: test, and while the condition does not hold
// and fewer than `timeout` seconds of polls have been spent, wait one poll interval (`step`
// wakes early when the condition may hold) and count it.
template <typename Holds, typename Step>
void poll_until(Holds holds, Step step, double timeout, double poll) {
  double waited = 0;
  while (!holds() && waited < timeout) {
    step(seconds(poll));
    waited += poll;
  }
}

std::optional<rns::Bytes> parse_hash(std::string_view hex) {
  try {
    rns::Bytes hash = rns::from_hex(hex);
    if (hash.size() == rns::kDestinationHashLength) return hash;
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

// GET /api/sites, as the remote's request gate takes it; no cookies, so the remote's
// dispatcher makes a fresh CSRF token.
rns::Value request_record(std::string_view since) {
  rns::Value query = rns::Value::map();
  if (!since.empty()) query.set("since", rns::Value::list({rns::Value(since)}));
  rns::Value record = rns::Value::map();
  record.set("method", "GET");
  record.set("path", "/api/sites");
  record.set("query", std::move(query));
  record.set("body", rns::Value::map());
  record.set("gateway_host", "");
  return record;
}

// Ends the link when the attempt ends, whatever the outcome.
struct LinkCloser {
  std::shared_ptr<rns::Link> link;
  ~LinkCloser() {
    try {
      link->teardown();
    } catch (const std::exception&) {
      // The attempt's outcome stands; a link whose close could not be sent ends by the
      // stack's own timers.
    }
  }
};

// Refuses, before anything is built, a body that nests deeper than MAX_JSON_DEPTH or could
// hold more than MAX_JSON_VALUES values (each value but the first follows a comma or opens a
// container, so their count bounds the number of values). The parser checks everything else.
void check_bounds(std::string_view body) {
  int depth = 0;
  std::size_t values = 1;
  bool in_text = false;
  bool escaped = false;
  for (const char c : body) {
    if (in_text) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_text = false;
      continue;
    }
    switch (c) {
      case '"': in_text = true; break;
      case '[':
      case '{':
        if (++depth > MAX_JSON_DEPTH) throw AttemptError(Failure::invalid_body, "Remote sent a site list beyond the limits");
        ++values;
        break;
      case ']':
      case '}': --depth; break;
      case ',': ++values; break;
      default: break;
    }
    if (values > MAX_JSON_VALUES) throw AttemptError(Failure::invalid_body, "Remote sent a site list beyond the limits");
  }
}

}  // namespace

std::string _checked_body(std::string body) {
  check_bounds(body);
  // Validated without building anything: a whole parsed document costs several times the text,
  // and the caller reads the text as it goes.
  if (!json::accept(body)) throw AttemptError(Failure::invalid_body, "Remote sent a body that is not JSON");
  return body;
}

json _parse_body(std::string_view body) {
  check_bounds(body);
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::exception&) {
    throw AttemptError(Failure::invalid_body, "Remote sent a body that is not JSON");
  }
}

std::string _response_body(rns::Value response) {
  const rns::Value* status_value = response.find("status");
  const std::optional<std::int64_t> status = status_value ? status_value->as_int() : std::nullopt;
  if (!status || *status < std::numeric_limits<int>::min() || *status > std::numeric_limits<int>::max())
    throw AttemptError(Failure::invalid_response, "Remote sent an invalid response");
  if (*status == 403) throw SharingDisabledError();
  if (*status != 200)
    throw AttemptError(Failure::bad_status, fmt::format("Remote returned status {}", *status), static_cast<int>(*status));

  // The body is moved out of the record, not copied: it may be tens of megabytes.
  if (rns::Value::Map* members = response.as_map()) {
    for (auto& [key, value] : *members) {
      const std::string* name = key.as_text();
      if (!name || *name != "body") continue;
      if (std::string* text = value.as_text()) return _checked_body(std::move(*text));
      if (rns::Bytes* bytes = value.as_bytes()) {
        std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        rns::Bytes().swap(*bytes);
        return _checked_body(std::move(text));
      }
      break;
    }
  }
  throw AttemptError(Failure::invalid_response, "Remote sent an invalid response");
}

json _read_response(const rns::Value& response) { return _parse_body(_response_body(response)); }

std::optional<std::vector<TimeoutTier>> parse_tiers(std::string_view text) {
  const auto split = [](std::string_view t, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      const std::size_t end = std::min(t.find(sep, start), t.size());
      parts.push_back(t.substr(start, end - start));
      if (end == t.size()) return parts;
      start = end + 1;
    }
  };
  const auto seconds_value = [](std::string_view t) -> std::optional<double> {
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || !(v > 0) || v > 1e6) return std::nullopt;
    return v;
  };
  std::vector<TimeoutTier> tiers;
  for (const std::string_view tier : split(text, ';')) {
    const std::vector<std::string_view> fields = split(tier, ',');
    if (fields.size() != 4) return std::nullopt;
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) {
      const std::optional<double> s = seconds_value(fields[i]);
      if (!s) return std::nullopt;
      v[i] = *s;
    }
    tiers.push_back({v[0], v[1], v[2], v[3]});
  }
  return tiers;
}

const FetchLimits& program_limits() {
  static const FetchLimits limits = [] {
    FetchLimits l;
#ifdef BRACKEN_TEST_SEAMS
    static std::vector<TimeoutTier> from_environment;
    if (const char* text = std::getenv("BRACKEN_TEST_MESH_TIERS")) {
      if (auto tiers = parse_tiers(text)) {
        from_environment = std::move(*tiers);
        l.tiers = from_environment;
      }
    }
#endif
    return l;
  }();
  return limits;
}

void attach_stack(std::shared_ptr<rns::Reticulum> stack) {
  util::MutexLock lock(stack_mutex);
  the_stack = std::move(stack);
}

std::shared_ptr<rns::Reticulum> attached_stack() {
  util::MutexLock lock(stack_mutex);
  return the_stack;
}

std::string _fetch(rns::Reticulum& stack, std::string_view dest_hash_hex, std::string_view since,
                   const TimeoutTier& tier, std::size_t max_response_bytes) {
  const std::optional<rns::Bytes> hash = parse_hash(dest_hash_hex);
  if (!hash) throw AttemptError(Failure::invalid_hash, fmt::format("Invalid destination hash: {}", dest_hash_hex));
  rns::Transport& transport = stack.transport();

  if (!transport.has_path(*hash)) {
    transport.request_path(*hash);
    poll_until([&] { return transport.has_path(*hash); }, [&](Clock::duration d) { transport.await_path(*hash, d); },
               tier.path, tier.poll);
    if (!transport.has_path(*hash))
      throw AttemptError(Failure::no_path,
                         fmt::format("Could not find path to {} ({}s timeout)", dest_hash_hex, tier.path));
  }

  std::optional<rns::Identity> identity = transport.identities().recall(*hash);
  if (!identity)
    throw AttemptError(Failure::no_identity, fmt::format("Could not recall identity for {}", dest_hash_hex));
  const rns::Destination destination(std::move(*identity), rns::Direction::Out, rns::DestinationType::Single,
                                     APP_NAME, {ASPECT});
  // A hash announced under another name: a link to this destination would go nowhere.
  if (destination.hash() != *hash)
    throw AttemptError(Failure::wrong_destination, fmt::format("{} is not a Bracken destination", dest_hash_hex));

  rns::LinkOptions options;
  options.mtu = LINK_MTU_REQUEST;
  // The stack gives up on the link when this attempt does, not earlier on a slow path.
  options.establishment_timeout = seconds(tier.link);
  // Closed when the attempt ends, also when it never became active: a proof arriving after
  // the wait must not leave an unused link open.
  const LinkCloser closer{rns::Link::open(transport, destination, {}, options)};
  const auto& link = closer.link;
  const auto pending = [&] {
    const rns::LinkStatus s = link->status();
    return s == rns::LinkStatus::Pending || s == rns::LinkStatus::Handshake;
  };
  poll_until([&] { return !pending(); }, [&](Clock::duration d) { link->await_established(d); }, tier.link, tier.poll);
  if (link->status() != rns::LinkStatus::Active)
    throw AttemptError(Failure::no_link,
                       fmt::format("Could not establish link to {} ({}s timeout)", dest_hash_hex, tier.link));

  const std::string request_failed = fmt::format("Request failed or timed out ({}s timeout)", tier.request);
  rns::RequestCallbacks callbacks;
  callbacks.max_response_size = max_response_bytes;
  std::shared_ptr<rns::RequestReceipt> receipt;
  try {
    receipt = link->request(REQUEST_PATH, request_record(since), std::move(callbacks), seconds(tier.request));
  } catch (const std::logic_error&) {
    throw AttemptError(Failure::request_failed, request_failed);  // the link closed just now
  }
  // The answer is complete only when READY; DELIVERED (a request sent as a resource arrived)
  // still waits for it.
  poll_until([&] { return receipt->concluded(); }, [&](Clock::duration d) { receipt->wait(d); }, tier.request,
             tier.poll);
  if (receipt->status() != rns::RequestReceipt::Status::Ready)
    throw AttemptError(Failure::request_failed, request_failed);
  std::optional<rns::Value> response = receipt->take_response();
  if (!response) throw AttemptError(Failure::invalid_response, "Remote sent no response");
  return _response_body(std::move(*response));
}

std::string fetch_remote_site_text(rns::Reticulum& stack, std::string_view dest_hash_hex, std::string_view since,
                                   const FetchLimits& limits) {
  if (limits.tiers.empty()) throw std::invalid_argument("fetch_remote_site_text needs at least one tier");
  std::string last_error;
  Failure last = Failure::other;
  std::optional<int> last_status;
  for (const TimeoutTier& tier : limits.tiers) {
    try {
      return _fetch(stack, dest_hash_hex, since, tier, limits.max_response_bytes);
    } catch (const SharingDisabledError&) {
      throw;
    } catch (const AttemptError& e) {
      last_error = e.what();
      last = e.kind;
      last_status = e.status;
    } catch (const std::exception& e) {
      // Whatever else went wrong inside the attempt counts as a failed attempt too.
      last_error = e.what();
      last = Failure::other;
      last_status.reset();
    }
  }
  throw ConnectionError(
      fmt::format("Could not reach {} after {} attempts: {}", dest_hash_hex, limits.tiers.size(), last_error), last,
      last_status);
}

json fetch_remote_sites(rns::Reticulum& stack, std::string_view dest_hash_hex, std::string_view since,
                        const FetchLimits& limits) {
  return json::parse(fetch_remote_site_text(stack, dest_hash_hex, since, limits));
}

std::string fetch_remote_site_text(std::string_view dest_hash_hex, std::string_view since) {
  const std::shared_ptr<rns::Reticulum> stack = attached_stack();
  if (!stack)
    throw ConnectionError(fmt::format("Could not reach {}: the mesh node is not running", dest_hash_hex),
                          Failure::other);
  return fetch_remote_site_text(*stack, dest_hash_hex, since, program_limits());
}

json fetch_remote_sites(std::string_view dest_hash_hex, std::string_view since) {
  return json::parse(fetch_remote_site_text(dest_hash_hex, since));
}

}  // namespace bracken::mesh
