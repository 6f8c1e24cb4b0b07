#include "app/main.hpp"

#include <csignal>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "mesh/node.hpp"
#include "app/ports.hpp"
#include "app/preload.hpp"
#include "app/rns_config.hpp"
#include "app/version.hpp"
#include "store/store.hpp"
#include "http/server.hpp"
#include "web/dispatch.hpp"
#include "library/jobs.hpp"
#include "library/sync.hpp"
#include "mesh/client.hpp"
#include "util/console.hpp"

namespace bracken::app {

namespace {

bool exposes_all_interfaces(const std::string& bind_host) { return bind_host == "0.0.0.0" || bind_host == "::"; }

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);

  // --version touches nothing: no data directory, database or port.
  if (options.version) {
    util::say(fmt::format("Bracken {}", get_version()));
    return 0;
  }

  // A browser that goes away mid-response must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  // Lives until the process ends: the stack, our destination and the listener that accepts links.
  mesh::MeshNode node;
  // Runs every handler, for the browser and the mesh alike; the listener owns its stop.
  std::shared_ptr<http::DispatchPool> pool;
  std::unique_ptr<http::GatewayServer> gateway;
  try {
    const int requested = options.port != 0 ? options.port : 8080;
    http::GATEWAY_PORT = find_available_port(requested, 20, options.bind);
    store::init_db();

    const std::string transport_host = store::get_setting("transport_host", store::DEFAULT_TRANSPORT_HOST);
    // The settings page stores whatever was typed; a port that is not one must not end start-up.
    const TransportPort transport_port =
        parse_transport_port(store::get_setting("transport_port", store::DEFAULT_TRANSPORT_PORT));
    if (transport_port.warning) util::say(*transport_port.warning);

    // Loads the model and builds the vector index alongside the rest of start-up; its line may
    // come anywhere among the following ones.
    std::thread(_preload_embeddings).detach();

    // The configuration file and the stack use the same directory, RNS_CONFIG_DIR or ~/.reticulum.
    const std::filesystem::path config_dir = rns_config_dir();
    ensure_rns_config(config_dir, transport_host, transport_port.port);
    // Interfaces that cannot connect (no network, no name resolution) do not end start-up: they
    // keep trying in the background.
    pool = std::make_shared<http::DispatchPool>(web::dispatch_request, web::request_lane);
    node = mesh::start_mesh_node(config_dir, mesh::through_pool(pool));
    // Gives the interfaces a moment to come up, so the one announce reaches someone.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    node.stack->transport().announce(node.destination->hash());
    // Written only when it changed, so that a start on a full disk has nothing to write here.
    if (store::get_setting("dest_hash") != node.destination->hexhash())
      store::set_setting("dest_hash", node.destination->hexhash());
    // The site-list client asks other nodes through this same stack.
    mesh::attach_stack(node.stack);
    // The identity store never forgets a destination this instance subscribes to.
    library::pin_subscriptions();

    gateway = http::start_gateway(options.bind, pool);
  } catch (const std::exception& e) {
    std::cerr << "bracken: " << e.what() << std::endl;
    return 1;
  }

  util::say("Bracken running!");
  const int port = http::GATEWAY_PORT;
  if (exposes_all_interfaces(options.bind)) {
    util::say(fmt::format("Open http://localhost:{} in your browser", port));
    util::say(fmt::format(
        "WARNING: listening on {} \u2014 the web UI has no authentication. Anyone on your network can "
        "control this instance.",
        options.bind));
  } else {
    util::say(fmt::format("Open http://{}:{} in your browser", options.bind, port));
  }
  util::say(fmt::format("Destination hash: {} (share this so friends can subscribe)", node.destination->pretty()));

  // Imports cut off by the last stop go on where they were.
  library::start_import_worker();

  // Every other thread is a daemon thread that ends with the process.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace bracken::app
