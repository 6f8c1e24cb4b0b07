// The mesh site-list client: fetches another instance's shared site list over Reticulum, given
// its destination hash. One call finds a path, opens a link, sends one GET /api/sites through
// the remote's request gate and returns the parsed JSON; up to two attempts, the second with
// time-outs four times as long. Blocks its thread; safe on any number of threads at once (each
// call has its own link and shares nothing but the stack).
//
// The wait for an answer follows the link rather than a fixed clock: once the answer has begun
// to arrive, the fetch waits as long as it keeps making progress, and gives up when it has made
// none for a time measured in the link's own round trips and rate (see _stall_limit). The tiers'
// `request` time-outs are the floor of that wait, so on a fast link nothing changes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/errors.hpp"

namespace rns {
class Reticulum;
class Value;
}

namespace bracken::mesh {

// The waits of one attempt, in seconds. Each wait tests its condition and, while it does not
// hold and fewer than `timeout` seconds of polls have passed, waits one poll more (waking early
// when the condition comes true); only the polls are counted.
struct TimeoutTier {
  double path;
  double link;
  double request;
  double poll;
};

// Tried in this order. Paths may cross slow radio hops, hence the long second tier.
inline constexpr std::array<TimeoutTier, 2> TIMEOUT_TIERS{{
    {15, 15, 30, 0.25},
    {60, 60, 120, 1.0},
}};

// How far the answer being received has come: bytes of the transfer as it travels (compressed),
// as the stack counts them. `total_bytes` may grow for an answer in several segments.
struct Progress {
  std::uint64_t received_bytes = 0;
  std::uint64_t total_bytes = 0;
};
// Called on the fetching thread, between two waits, each time the answer has come further.
using ProgressFn = std::function<void(const Progress&)>;

// What the waits of one request go by. `rtt` in seconds; `bytes_per_second` the rate the link
// carries (the first hop's bit rate, or an estimate from the round trip, until the transfer has
// measured its own); `part_bytes` the size of one part of a transfer on this link.
struct LinkPace {
  double rtt = 0;
  double bytes_per_second = 0;
  std::size_t part_bytes = 0;
};

// How long a request on a link of this pace may go without progress (no answer begun, or no
// part of it arrived) before it is given up, in seconds: a few rounds of the stack's transfer
// window (a window of parts at the link's rate plus two round trips), so that the stack's own
// retries of a lost part fit well within it; never less than the tier's `request` time-out.
double _stall_limit(const LinkPace& pace, const TimeoutTier& tier);

// The largest response taken from a peer: its whole answer as the stack receives it, before
// decompression, so a list that would unpack beyond this is refused before it is transferred.
inline constexpr std::size_t MAX_RESPONSE_BYTES = std::size_t{64} << 20;

// What one fetch may spend. Production callers use the defaults; tests pass short tiers (the
// real waits take minutes) or a smaller cap.
struct FetchLimits {
  std::span<const TimeoutTier> tiers = TIMEOUT_TIERS;
  std::size_t max_response_bytes = MAX_RESPONSE_BYTES;
};

// A tier table written "path,link,request,poll;path,link,request,poll;..." (seconds, each a
// positive number, at least one tier), or nullopt for anything else.
std::optional<std::vector<TimeoutTier>> parse_tiers(std::string_view text);

// The limits of the two-argument fetch_remote_sites: the defaults above. Builds made with the
// tests (BRACKEN_TEST_SEAMS) take the tier table from the environment variable
// BRACKEN_TEST_MESH_TIERS when it is set and valid, so end-to-end tests of a peer that stopped
// end in seconds instead of minutes; other builds never read it.
const FetchLimits& program_limits();

// The running stack that the two-argument fetch_remote_sites uses. Start-up attaches it once
// the node is up; a fetch keeps its own reference for as long as it runs. nullptr detaches.
void attach_stack(std::shared_ptr<rns::Reticulum> stack);
std::shared_ptr<rns::Reticulum> attached_stack();

// Fetches the shared site list of the instance whose destination hash is `dest_hash_hex` (32
// hexadecimal characters), only the changes after `since` when that is not empty. Returns the
// JSON value of the answer unchanged (checking its shape is the caller's job). Throws
// SharingDisabledError when the remote refuses with 403 (after one attempt), ConnectionError
// when every attempt failed.
nlohmann::ordered_json fetch_remote_sites(std::string_view dest_hash_hex, std::string_view since = "");
// The same through a given stack, with given limits.
nlohmann::ordered_json fetch_remote_sites(rns::Reticulum& stack, std::string_view dest_hash_hex,
                                          std::string_view since = "", const FetchLimits& limits = {});

// The same answer as its text, checked to be JSON within the bounds (see _parse_body) but not
// parsed: a parsed document of a large list takes several times the memory of its text, and a
// reader that goes through the text once needs none of it. Same errors as fetch_remote_sites.
std::string fetch_remote_site_text(std::string_view dest_hash_hex, std::string_view since = "");
std::string fetch_remote_site_text(rns::Reticulum& stack, std::string_view dest_hash_hex, std::string_view since = "",
                                   const FetchLimits& limits = {}, const ProgressFn& progress = {});
// The same through the attached stack, reporting progress.
std::string fetch_remote_site_text(std::string_view dest_hash_hex, std::string_view since, const ProgressFn& progress);

// What subscribing needs of another instance: its name. Sends the small name request (GET
// /api/name: a JSON object with only `name`); an older instance, whose gate refuses a request it
// does not know, is asked on the same link for its whole list instead, as before. Returns the
// JSON text of whichever answer came, so that the caller reads `name` from either the same way.
// Same errors and attempts as fetch_remote_sites; `progress` follows a list sent instead.
std::string fetch_remote_name_text(std::string_view dest_hash_hex, const ProgressFn& progress = {});
std::string fetch_remote_name_text(rns::Reticulum& stack, std::string_view dest_hash_hex,
                                   const FetchLimits& limits = {}, const ProgressFn& progress = {});

// One page of the full list: at most `limit` rows, below the cursor `before` (from the previous
// page's `next`; none for the first page). An older instance ignores the paging and answers
// with its whole list (with all_urls), which the caller then takes as it is.
std::string fetch_remote_site_page(std::string_view dest_hash_hex, std::size_t limit, std::optional<std::int64_t> before,
                                   const ProgressFn& progress = {});
std::string fetch_remote_site_page(rns::Reticulum& stack, std::string_view dest_hash_hex, std::size_t limit,
                                   std::optional<std::int64_t> before, const FetchLimits& limits = {},
                                   const ProgressFn& progress = {});

// What one request asks of the remote's gate.
enum class Ask { sites, name };

// One attempt with the waits of one tier; the answer's text as _response_body gives it. Throws
// SharingDisabledError on 403, AttemptError for every other failure. Asking for the name, a
// refusal of the request as unknown is followed on the same link by the list request.
std::string _fetch(rns::Reticulum& stack, std::string_view dest_hash_hex, std::string_view since,
                   const TimeoutTier& tier, std::size_t max_response_bytes = MAX_RESPONSE_BYTES,
                   const ProgressFn& progress = {}, Ask ask = Ask::sites);

// The body of the response record a remote sent (as the stack unpacked it from the wire),
// moved out of it: status 403 throws SharingDisabledError; a record without an integer status,
// a status other than 200, or a 200 without a text or bytes `body` throws AttemptError; a body
// that is not JSON within the bounds throws AttemptError (invalid_body).
std::string _response_body(rns::Value response);
// _response_body, parsed.
nlohmann::ordered_json _read_response(const rns::Value& response);

// The JSON of a 200 answer's body. Throws AttemptError (invalid_body) for text that is not JSON,
// or that nests deeper or holds more values than any site list, so a hostile peer cannot make
// the parser recurse or allocate without bound.
nlohmann::ordered_json _parse_body(std::string_view body);

}  // namespace bracken::mesh
