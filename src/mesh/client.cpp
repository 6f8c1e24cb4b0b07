#include "mesh/client.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "rns/bytes.hpp"
#include "rns/destination.hpp"
#include "rns/link.hpp"
#include "rns/request.hpp"
#include "rns/reticulum.hpp"
#include "rns/transport.hpp"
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

// GET /api/sites (or /api/name), as the remote's request gate takes it; no cookies, so the
// remote's dispatcher makes a fresh CSRF token.
rns::Value since_query(std::string_view since) {
  rns::Value query = rns::Value::map();
  if (!since.empty()) query.set("since", rns::Value::list({rns::Value(since)}));
  return query;
}

rns::Value request_record(rns::Value query, Ask ask = Ask::sites) {
  rns::Value record = rns::Value::map();
  record.set("method", "GET");
  record.set("path", ask == Ask::name ? "/api/name" : "/api/sites");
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

// The request's own life in the stack: longer than any wait below, which ends it first by
// closing the link. The stack must not cut off an answer that is still arriving.
constexpr std::chrono::hours REQUEST_LIFETIME{24};

// A round of the stack's transfer window: this many parts (its largest window on a slow link)...
constexpr double WINDOW_PARTS = 10;
// ...and this many such rounds without progress before a request is given up.
constexpr double STALL_ROUNDS = 4;
// What travels before the first part of an answer: the request, the answer's advertisement and
// the first part request, besides the part itself (bytes, generously).
constexpr double ANSWER_OVERHEAD_BYTES = 1200;
// The bytes of a link's establishment (request and proof, with their headers), which took one
// round trip: the rate a link shows before it has carried anything else.
constexpr double ESTABLISHMENT_BYTES = (19 + 67) + (19 + 99);
// Rates are never taken below this (bytes/s), so a link with a round trip of minutes still has
// a finite wait.
constexpr double MIN_RATE = 1;

// The pace of a fresh link: its round trip, and the first hop's bit rate when the interface
// knows one, else the rate its establishment showed.
LinkPace link_pace(rns::Transport& transport, const rns::Bytes& hash, const rns::Link& link) {
  LinkPace pace;
  pace.rtt = std::max(link.rtt(), 0.0);
  pace.part_bytes = rns::resource_sdu(link.mtu());
  double rate = ESTABLISHMENT_BYTES / std::max(pace.rtt, 1e-3);
  if (const auto path = transport.path(hash)) {
    if (const auto iface = path->interface.lock(); iface && iface->bitrate() > 0) {
      // A path through further hops is as slow as its slowest one, which the round trip shows.
      const double first_hop = static_cast<double>(iface->bitrate()) / 8;
      rate = path->hops <= 1 ? first_hop : std::min(first_hop, rate);
    }
  }
  pace.bytes_per_second = std::max(rate, MIN_RATE);
  return pace;
}

std::string kilobytes(std::uint64_t bytes) { return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024); }

// Sends one request on the link and waits for its answer while it keeps coming (see
// _stall_limit); returns the response record. Progress is reported from this thread.
rns::Value exchange(rns::Link& link, LinkPace pace, const rns::Value& record, const TimeoutTier& tier,
                    std::size_t max_response_bytes, const ProgressFn& progress) {
  rns::RequestCallbacks callbacks;
  callbacks.max_response_size = max_response_bytes;
  std::shared_ptr<rns::RequestReceipt> receipt;
  const auto request_failed = [&](double limit) {
    return AttemptError(Failure::request_failed,
                        limit == tier.request
                            ? fmt::format("Request failed or timed out ({}s timeout)", tier.request)
                            : fmt::format("Request failed or timed out ({:.0f}s timeout)", std::ceil(limit)));
  };
  try {
    receipt = link.request(REQUEST_PATH, record, std::move(callbacks), REQUEST_LIFETIME);
  } catch (const std::logic_error&) {
    throw request_failed(tier.request);  // the link closed just now
  }

  // The answer is complete only when READY; DELIVERED (a request sent as a resource arrived)
  // still waits for it. Any change of state or of the bytes received counts as progress.
  auto last_change = Clock::now();
  rns::RequestReceipt::Status last_status = receipt->status();
  rns::TransferProgress last{};
  std::optional<std::pair<Clock::time_point, std::uint64_t>> first_part;
  double limit = _stall_limit(pace, tier);
  while (!receipt->concluded()) {
    receipt->wait(seconds(tier.poll));
    const auto now = Clock::now();
    const rns::RequestReceipt::Status status = receipt->status();
    const rns::TransferProgress got = receipt->transfer();
    if (status != last_status || got.received_bytes != last.received_bytes || got.total_bytes != last.total_bytes) {
      last_change = now;
      last_status = status;
      if (got.received_bytes > 0) {
        if (!first_part) {
          first_part.emplace(now, got.received_bytes);
        } else if (now > first_part->first && got.received_bytes > first_part->second) {
          // The rate the transfer actually keeps, from its first part on: on a path whose
          // first hop is fast but a later one slow, this is the truth the guess lacked.
          pace.bytes_per_second = std::max(
              static_cast<double>(got.received_bytes - first_part->second) /
                  std::chrono::duration<double>(now - first_part->first).count(),
              MIN_RATE);
        }
        limit = _stall_limit(pace, tier);
        if (got.received_bytes != last.received_bytes && progress && !receipt->concluded())
          progress(Progress{got.received_bytes, got.total_bytes});
      }
      last = got;
      continue;
    }
    if (now - last_change >= seconds(limit)) break;
  }
  if (receipt->status() != rns::RequestReceipt::Status::Ready) {
    if (last.received_bytes == 0) throw request_failed(limit);
    if (!receipt->concluded())
      throw AttemptError(Failure::stalled, fmt::format("Transfer stalled at {} of {} (no progress for {:.0f}s)",
                                                       kilobytes(last.received_bytes), kilobytes(last.total_bytes),
                                                       std::ceil(limit)));
    throw AttemptError(Failure::request_failed, fmt::format("Transfer failed at {} of {}",
                                                            kilobytes(last.received_bytes), kilobytes(last.total_bytes)));
  }
  std::optional<rns::Value> response = receipt->take_response();
  if (!response) throw AttemptError(Failure::invalid_response, "Remote sent no response");
  if (progress && last.total_bytes > 0) progress(Progress{last.total_bytes, last.total_bytes});
  return std::move(*response);
}

// An older instance's gate refuses a request it does not know with its plain-text refusal;
// a refusal because sharing is off comes as JSON.
bool refused_as_unknown(const rns::Value& response) {
  const rns::Value* status = response.find("status");
  const rns::Value* type = response.find("content_type");
  const std::string* type_text = type ? type->as_text() : nullptr;
  return status && status->as_int() == 403 && !(type_text && type_text->starts_with("application/json"));
}

}  // namespace

double _stall_limit(const LinkPace& pace, const TimeoutTier& tier) {
  const double rate = std::max(pace.bytes_per_second, MIN_RATE);
  const double round = 2 * std::max(pace.rtt, 0.0) +
                       (WINDOW_PARTS * static_cast<double>(pace.part_bytes) + ANSWER_OVERHEAD_BYTES) / rate;
  return std::max(tier.request, STALL_ROUNDS * round);
}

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

namespace {

std::string attempt(rns::Reticulum& stack, std::string_view dest_hash_hex, const rns::Value& query,
                    const TimeoutTier& tier, std::size_t max_response_bytes, const ProgressFn& progress, Ask ask) {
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

  const LinkPace pace = link_pace(transport, *hash, *link);
  if (ask == Ask::name) {
    rns::Value answer =
        exchange(*link, pace, request_record(rns::Value::map(), Ask::name), tier, max_response_bytes, progress);
    // An older instance knows only the list: it is asked for that, on the same link.
    if (!refused_as_unknown(answer)) return _response_body(std::move(answer));
  }
  return _response_body(exchange(*link, pace, request_record(query), tier, max_response_bytes, progress));
}

}  // namespace

std::string _fetch(rns::Reticulum& stack, std::string_view dest_hash_hex, std::string_view since,
                   const TimeoutTier& tier, std::size_t max_response_bytes, const ProgressFn& progress, Ask ask) {
  return attempt(stack, dest_hash_hex, since_query(since), tier, max_response_bytes, progress, ask);
}

namespace {

std::string fetch_text(rns::Reticulum& stack, std::string_view dest_hash_hex, const rns::Value& query,
                       const FetchLimits& limits, const ProgressFn& progress, Ask ask) {
  if (limits.tiers.empty()) throw std::invalid_argument("fetch_remote_site_text needs at least one tier");
  std::string last_error;
  Failure last = Failure::other;
  std::optional<int> last_status;
  for (const TimeoutTier& tier : limits.tiers) {
    try {
      return attempt(stack, dest_hash_hex, query, tier, limits.max_response_bytes, progress, ask);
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

std::shared_ptr<rns::Reticulum> running_stack(std::string_view dest_hash_hex) {
  std::shared_ptr<rns::Reticulum> stack = attached_stack();
  if (!stack)
    throw ConnectionError(fmt::format("Could not reach {}: the mesh node is not running", dest_hash_hex),
                          Failure::other);
  return stack;
}

}  // namespace

std::string fetch_remote_site_text(rns::Reticulum& stack, std::string_view dest_hash_hex, std::string_view since,
                                   const FetchLimits& limits, const ProgressFn& progress) {
  return fetch_text(stack, dest_hash_hex, since_query(since), limits, progress, Ask::sites);
}

std::string fetch_remote_site_page(rns::Reticulum& stack, std::string_view dest_hash_hex, std::size_t limit,
                                   std::optional<std::int64_t> before, const FetchLimits& limits,
                                   const ProgressFn& progress) {
  rns::Value query = rns::Value::map();
  query.set("limit", rns::Value::list({rns::Value(std::to_string(limit))}));
  if (before) query.set("before", rns::Value::list({rns::Value(std::to_string(*before))}));
  return fetch_text(stack, dest_hash_hex, query, limits, progress, Ask::sites);
}

std::string fetch_remote_site_page(std::string_view dest_hash_hex, std::size_t limit, std::optional<std::int64_t> before,
                                   const ProgressFn& progress) {
  return fetch_remote_site_page(*running_stack(dest_hash_hex), dest_hash_hex, limit, before, program_limits(), progress);
}

std::string fetch_remote_name_text(rns::Reticulum& stack, std::string_view dest_hash_hex, const FetchLimits& limits,
                                   const ProgressFn& progress) {
  return fetch_text(stack, dest_hash_hex, rns::Value::map(), limits, progress, Ask::name);
}

std::string fetch_remote_name_text(std::string_view dest_hash_hex, const ProgressFn& progress) {
  return fetch_remote_name_text(*running_stack(dest_hash_hex), dest_hash_hex, program_limits(), progress);
}

std::string fetch_remote_site_text(std::string_view dest_hash_hex, std::string_view since, const ProgressFn& progress) {
  return fetch_remote_site_text(*running_stack(dest_hash_hex), dest_hash_hex, since, program_limits(), progress);
}

json fetch_remote_sites(rns::Reticulum& stack, std::string_view dest_hash_hex, std::string_view since,
                        const FetchLimits& limits) {
  return json::parse(fetch_remote_site_text(stack, dest_hash_hex, since, limits));
}

std::string fetch_remote_site_text(std::string_view dest_hash_hex, std::string_view since) {
  return fetch_remote_site_text(dest_hash_hex, since, ProgressFn{});
}

json fetch_remote_sites(std::string_view dest_hash_hex, std::string_view since) {
  return json::parse(fetch_remote_site_text(dest_hash_hex, since));
}

}  // namespace bracken::mesh
