/*
 * Turns argv into an Options value or an exit status by letting CLI11 write into a local Options
 * and mapping its exceptions to 0 or 2.
 */
#include "app/cli.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

namespace bracken::app {

namespace {
constexpr const char* USAGE = "usage: bracken [-h] [-v] [-p PORT] [-b BIND]";
}

std::variant<Options, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err) {
  Options options;
  CLI::App cli{"Personal decentralized search engine", "bracken"};
  cli.add_flag("-v,--version", options.version, "Show version");
  // Zero passes the check and equals the unset value, so "-p 0" also starts the port search at
  // 8080.
  cli.add_option("-p,--port", options.port, "HTTP gateway port (default: 8080)")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535));
  cli.add_option("-b,--bind", options.bind,
                 "Address to bind the HTTP gateway to (default: 127.0.0.1). Use 0.0.0.0 to expose to "
                 "the LAN; note that the web UI has no authentication.")
      ->type_name("BIND");
  // CallForHelp derives from ParseError, so its handler must come first; otherwise --help would
  // print an error and return 2.
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << cli.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << USAGE << "\n" << "bracken: error: " << e.what() << "\n";
    return 2;
  }
  return options;
}

}  // namespace bracken::app
