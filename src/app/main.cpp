#include "app/main.hpp"

#include <csignal>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/mesh_node.hpp"
#include "app/ports.hpp"
#include "app/preload.hpp"
#include "app/rns_config.hpp"
#include "app/version.hpp"
#include "db/store.hpp"
#include "gateway/server.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/subscriptions.hpp"
#include "importers/jobs.hpp"
#include "rns_client/client.hpp"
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
  MeshNode mesh;
  try {
    const int requested = options.port != 0 ? options.port : 8080;
    gateway::GATEWAY_PORT = find_available_port(requested, 20, options.bind);
    db::init_db();

    const std::string transport_host = db::get_setting("transport_host", db::DEFAULT_TRANSPORT_HOST);
    // The settings page stores whatever was typed; a port that is not one must not end start-up.
    const TransportPort transport_port =
        parse_transport_port(db::get_setting("transport_port", db::DEFAULT_TRANSPORT_PORT));
    if (transport_port.warning) util::say(*transport_port.warning);

    // Loads the model and builds the vector index alongside the rest of start-up; its line may
    // come anywhere among the following ones.
    std::thread(_preload_embeddings).detach();

    // The configuration file and the stack use the same directory, RNS_CONFIG_DIR or ~/.reticulum.
    const std::filesystem::path config_dir = rns_config_dir();
    ensure_rns_config(config_dir, transport_host, transport_port.port);
    // Interfaces that cannot connect (no network, no name resolution) do not end start-up: they
    // keep trying in the background.
    mesh = start_mesh_node(config_dir, handlers::dispatch_request);
    // Gives the interfaces a moment to come up, so the one announce reaches someone.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    mesh.stack->transport().announce(mesh.destination->hash());
    // Written only when it changed, so that a start on a full disk has nothing to write here.
    if (db::get_setting("dest_hash") != mesh.destination->hexhash())
      db::set_setting("dest_hash", mesh.destination->hexhash());
    // The site-list client asks other nodes through this same stack.
    rns_client::attach_stack(mesh.stack);
    // The identity store never forgets a destination this instance subscribes to.
    handlers::pin_subscriptions();

    gateway::start_gateway(options.bind, handlers::dispatch_request);
  } catch (const std::exception& e) {
    std::cerr << "bracken: " << e.what() << std::endl;
    return 1;
  }

  util::say("Bracken running!");
  const int port = gateway::GATEWAY_PORT;
  if (exposes_all_interfaces(options.bind)) {
    util::say(fmt::format("Open http://localhost:{} in your browser", port));
    util::say(fmt::format(
        "WARNING: listening on {} \u2014 the web UI has no authentication. Anyone on your network can "
        "control this instance.",
        options.bind));
  } else {
    util::say(fmt::format("Open http://{}:{} in your browser", options.bind, port));
  }
  util::say(fmt::format("Destination hash: {} (share this so friends can subscribe)", mesh.destination->pretty()));

  // Imports cut off by the last stop go on where they were.
  importers::start_import_worker();

  // Every other thread is a daemon thread that ends with the process.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace bracken::app
