#include "app/main.hpp"

#include <csignal>
#include <iostream>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/program.hpp"
#include "app/version.hpp"
#include "util/console.hpp"

namespace bracken::app {

int main(int argc, char** argv) {
  auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);

  // --version touches nothing: no data directory, database or port.
  if (options.version) {
    util::say(fmt::format("Bracken {}", get_version()));
    return 0;
  }

  // Before any thread starts, so that every thread inherits the mask and only the wait below
  // takes the two signals.
  block_stop_signals();
  // A browser that goes away mid-response must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  Program program(options);
  try {
    program.start();
  } catch (const std::exception& e) {
    std::cerr << "bracken: " << e.what() << std::endl;
    return 1;
  }

  // Serves until SIGINT (Ctrl-C) or SIGTERM, then stops cleanly.
  const int signal = wait_for_stop_signal();
  util::say(fmt::format("Stopping ({})...", signal == SIGINT ? "SIGINT" : "SIGTERM"));
  program.stop();
  return 0;
}

}  // namespace bracken::app
