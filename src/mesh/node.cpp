/*
 * Puts the node on Reticulum and answers the requests that reach it over links. start_mesh_node
 * builds the stack, gives its destination the stored identity and registers a handler whose
 * generator calls rns_request_handler. That function checks method and path first, then turns the
 * data into an http::Request, passes it to the dispatcher and turns the response back into a
 * value. Dispatchers report trouble by throwing, and the gate turns those exceptions into fixed
 * records. With through_pool as the dispatcher, the calling thread only waits while a pool worker
 * runs the handler.
 */
#include "mesh/node.hpp"

#include <sys/stat.h>

#include <string_view>

#include <fmt/format.h>

#include "store/store.hpp"
#include "util/console.hpp"

namespace bracken::mesh {

namespace {

constexpr auto OWNER_ONLY = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// A plain-text response record as the gate answers by itself (refusals and failures).
rns::Value plain_record(int status, std::string_view body) {
  // The same four members as response_to_value sets, so a peer reads a refusal or failure like any
  // other response.
  rns::Value record;
  record.set("status", status);
  record.set("content_type", "text/plain; charset=utf-8");
  record.set("body", std::string(body));
  record.set("headers", rns::Value::map());
  return record;
}

rns::Value refusal() { return plain_record(403, "Forbidden: this endpoint is not available over Reticulum."); }
// Fixed text: what failed stays on this node's console.
rns::Value failure() { return plain_record(500, "Internal error while answering the request."); }
rns::Value unavailable() { return plain_record(503, "Service unavailable: the node is busy or stopping. Try again later."); }

// A text member of the request data: its value, the fallback when absent, nullopt when it is
// present but not text (such a request is refused).
std::optional<std::string> text_member(const rns::Value& data, std::string_view key, std::string_view fallback) {
  const rns::Value* value = data.find(key);
  if (!value) return std::string(fallback);
  if (const std::string* text = value->as_text()) return *text;
  return std::nullopt;
}

// A map from text to a list of texts (a lone text counts as a one-element list). Members of other
// kinds are skipped, and empty values dropped, as form decoding does for the web.
http::FormFields fields_member(const rns::Value& data, std::string_view key) {
  http::FormFields fields;
  const rns::Value* value = data.find(key);
  // An absent member and one that is not a map both end as a null map, hence as no fields.
  const rns::Value::Map* map = value ? value->as_map() : nullptr;
  if (!map) return fields;
  for (const auto& [name_value, values] : *map) {
    const std::string* name = name_value.as_text();
    if (!name) continue;
    // Shared by the list and lone-text cases: {"tag": ["a", "", 7]} adds only tag=a, and {"tag":
    // "a"} gives the same.
    const auto add = [&](const rns::Value& v) {
      if (const std::string* text = v.as_text(); text && !text->empty()) fields.add(*name, *text);
    };
    if (const rns::Value::List* list = values.as_list()) {
      for (const rns::Value& v : *list) add(v);
    } else {
      add(values);
    }
  }
  return fields;
}

}  // namespace

std::filesystem::path identity_file() { return store::DATA_DIR() / IDENTITY_FILE; }

rns::Identity load_or_create_identity() {
  // On a first start the directory may not exist yet, and save below needs it.
  std::filesystem::create_directories(store::DATA_DIR());
  const std::filesystem::path file = identity_file();
  if (std::filesystem::is_regular_file(file)) {
    // Compares all mode bits, so a missing bit counts as well as an extra one: 0644 and 0400 both
    // become 0600. This runs before the load, so even a file that then fails to load has its mode
    // changed, though not its content.
    if ((std::filesystem::status(file).permissions() & std::filesystem::perms::mask) != OWNER_ONLY)
      std::filesystem::permissions(file, OWNER_ONLY, std::filesystem::perm_options::replace);
    try {
      return rns::Identity::load(file);
    } catch (const rns::IdentityError& e) {
      throw IdentityFileError(fmt::format(
          "The node identity file {} does not hold a valid identity ({}). It was left unchanged; move it away to "
          "start with a new identity (friends will then have to subscribe to the new destination hash).",
          file.string(), e.what()));
    }
  }
  rns::Identity fresh = rns::Identity::generate();
  fresh.save(file);
  std::filesystem::permissions(file, OWNER_ONLY, std::filesystem::perm_options::replace);
  return fresh;
}

http::Request request_from_value(const rns::Value& data) {
  http::Request request;
  if (!data.as_map()) return request;  // no data: GET of "/"
  // Behind the gate the empty string never arises, because rns_request_handler has already refused
  // a method or path that is not text. It matters only to direct callers.
  request.method = text_member(data, "method", "GET").value_or("");
  request.path = text_member(data, "path", "/").value_or("");
  request.query = fields_member(data, "query");
  request.body = fields_member(data, "body");
  // Pairs whose name or value is not text are skipped; a name that occurs twice keeps its later
  // value.
  if (const rns::Value* cookies = data.find("cookies"); cookies && cookies->as_map()) {
    for (const auto& [name, value] : *cookies->as_map()) {
      if (name.as_text() && value.as_text()) request.cookies[*name.as_text()] = *value.as_text();
    }
  }
  // gateway_host stays empty whatever the peer sent: an empty host is what marks a mesh request
  // for the handlers.
  return request;
}

rns::Value response_to_value(const http::Response& response) {
  // Must start as a map, since as_map() is dereferenced unchecked. Pairs are appended rather than
  // set by name, so a repeated header would stay as separate entries, in order.
  rns::Value headers = rns::Value::map();
  for (const auto& [name, value] : response.headers.entries()) headers.as_map()->emplace_back(name, value);
  rns::Value record;
  record.set("status", response.status);
  record.set("content_type", response.content_type);
  record.set("body", response.body);
  record.set("headers", std::move(headers));
  return record;
}

rns::Value rns_request_handler(const rns::Value& data, const Dispatcher& dispatch) {
  // A member of the wrong kind can never name the allowed pair.
  std::optional<std::string> method = "GET", path = "/";
  if (data.as_map()) {
    method = text_member(data, "method", "GET");
    path = text_member(data, "path", "/");
  }
  // The match is exact: {"path": "/api/name"} passes with the default GET, while "get" or
  // "/api/name?x=1" is refused. The null checks come first because the lookup dereferences both.
  if (!method || !path || !RNS_ALLOWED.contains({*method, *path})) return refusal();
  // DispatchUnavailable is itself a std::exception, so its catch must stay first or a busy node
  // would answer 500 instead of 503.
  try {
    return response_to_value(dispatch(request_from_value(data)));
  } catch (const DispatchUnavailable& e) {
    util::say(fmt::format("[Mesh] request not answered: {}", e.what()));
    return unavailable();
  } catch (const std::exception& e) {
    util::say(fmt::format("[Mesh] request failed: {}", e.what()));
    return failure();
  }
}

Dispatcher through_pool(std::shared_ptr<http::DispatchPool> pool, std::chrono::milliseconds limit) {
  // The closure shares ownership of the pool, which therefore lives at least as long as any copy
  // of this dispatcher.
  return [pool = std::move(pool), limit](const http::Request& request) {
    std::future<http::Response> answer = pool->submit(request);
    // Giving up ends only the wait: the request is not withdrawn here, so its handler may still
    // run after the peer has been told 503.
    if (answer.wait_for(limit) != std::future_status::ready)
      throw DispatchUnavailable(fmt::format("no answer within {} ms", limit.count()));
    // get() rethrows what the worker threw. Only DispatchRefused is translated; other exceptions
    // pass through and become status 500 in the gate.
    try {
      return answer.get();
    } catch (const http::DispatchRefused& e) {
      throw DispatchUnavailable(e.what());
    }
  };
}

MeshNode start_mesh_node(const std::filesystem::path& config_dir, Dispatcher dispatch) {
  MeshNode node;
  // If the identity then fails to load, the exception leaves this function and the stack is
  // released with node.
  node.stack = std::make_shared<rns::Reticulum>(config_dir);
  rns::Identity identity = load_or_create_identity();
  auto destination = std::make_shared<rns::Destination>(std::move(identity), rns::Direction::In,
                                                        rns::DestinationType::Single, APP_NAME, ASPECTS);
  node.stack->transport().register_destination(destination);
  node.listener = rns::Link::listen(node.stack->transport(), destination);
  rns::RequestHandler gate;
  gate.path = REQUEST_PATH;
  // Admits every peer, so it is the pair check in rns_request_handler that limits what a request
  // can reach.
  gate.policy = rns::AllowPolicy::All;
  // The optional is always filled, so refusals and failures are sent as responses too.
  gate.generator = [dispatch = std::move(dispatch)](const rns::RequestContext& context) -> std::optional<rns::Value> {
    return rns_request_handler(context.data, dispatch);
  };
  node.listener->register_request_handler(std::move(gate));
  // Moved only now, because the registration and the listener above still needed the pointer.
  node.destination = std::move(destination);
  return node;
}

}  // namespace bracken::mesh
