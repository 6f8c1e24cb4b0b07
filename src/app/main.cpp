#include "app/main.hpp"

#include <csignal>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/ports.hpp"
#include "app/version.hpp"
#include "db/store.hpp"
#include "gateway/server.hpp"
#include "handlers/dispatch.hpp"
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

  try {
    const int requested = options.port != 0 ? options.port : 8080;
    gateway::GATEWAY_PORT = find_available_port(requested, 20, options.bind);
    db::init_db();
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

  // Every other thread is a daemon thread that ends with the process.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace bracken::app
