// The mesh node: the persistent node identity, the inbound destination "bracken"/"server", and
// the request gate on "/bracken" that lets two web requests through (GET /api/sites, and GET
// /api/name for subscribers that only need the name).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/dispatch_pool.hpp"
#include "http/records.hpp"
#include "rns/destination.hpp"
#include "rns/identity.hpp"
#include "rns/link.hpp"
#include "rns/reticulum.hpp"
#include "rns/value.hpp"

namespace bracken::mesh {

inline constexpr const char* APP_NAME = "bracken";
inline const std::vector<std::string> ASPECTS{"server"};
inline constexpr const char* REQUEST_PATH = "/bracken";
inline constexpr const char* IDENTITY_FILE = "bracken_identity";

// The (method, path) pairs the gate lets through to the dispatcher: the shared site list, and
// the instance's name alone (what a subscriber needs, in a few bytes instead of the whole list).
// An older instance refuses the name request like any other; its subscribers then ask for the
// list, as they always did.
inline const std::set<std::pair<std::string, std::string>> RNS_ALLOWED{{"GET", "/api/sites"},
                                                                       {"GET", "/api/name"}};

// ~/.bracken/bracken_identity
std::filesystem::path identity_file();

// The identity file exists but holds no loadable identity. It is left as it is: a new identity
// would silently change the destination hash that friends subscribed to.
class IdentityFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads the node identity from its file (setting the file to 0600 first), or creates, saves and
// returns a new one when there is no file. Throws IdentityFileError for a file that does not load.
rns::Identity load_or_create_identity();

// What the dispatcher is called with; dispatch_request in the program, a stand-in in tests.
using Dispatcher = std::function<http::Response(const http::Request&)>;

// How long the stack's thread waits for the dispatcher's answer to one mesh request before it
// answers 503 itself. The stack's threads serve every link of the node: one of them must never
// be held for as long as a handler might take.
inline constexpr std::chrono::milliseconds MESH_ANSWER_LIMIT{15000};

// The dispatcher's answer did not come within the limit, or the pool refused the request
// because the program is stopping. The gate answers 503.
class DispatchUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Dispatcher that runs the request on `pool` (the same workers as the browser's requests)
// and waits at most `limit` for its answer: the handler's response, the handler's failure
// rethrown, or DispatchUnavailable. An answer that comes later is dropped.
Dispatcher through_pool(std::shared_ptr<http::DispatchPool> pool, std::chrono::milliseconds limit = MESH_ANSWER_LIMIT);

// The request gate: the refusal record (403) for everything but the allowed pair; the allowed
// request goes to `dispatch` as its request record (gateway_host always empty: it came over the
// mesh). DispatchUnavailable from `dispatch` is answered with status 503, any other failure with
// status 500, each with a fixed plain-text message.
rns::Value rns_request_handler(const rns::Value& data, const Dispatcher& dispatch);

// The request record carried in mesh request data, and the response record as response data.
http::Request request_from_value(const rns::Value& data);
rns::Value response_to_value(const http::Response& response);

// The running node: the stack, the destination and its link listener, kept for the life of the
// process (the listener accepts links only while it lives).
struct MeshNode {
  std::shared_ptr<rns::Reticulum> stack;
  std::shared_ptr<const rns::Destination> destination;
  std::shared_ptr<rns::LinkListener> listener;
};

// Starts the stack from `config_dir`, loads or creates the identity, creates the inbound
// destination and registers the gate on it. Does not announce. In the program `dispatch` is
// through_pool(...), so that no handler runs on the stack's threads.
MeshNode start_mesh_node(const std::filesystem::path& config_dir, Dispatcher dispatch);

}  // namespace bracken::mesh
