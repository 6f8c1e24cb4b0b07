// The command line: --version, --port, --bind, and the usual --help.
#pragma once

#include <iosfwd>
#include <string>
#include <variant>

namespace bracken::app {

struct Options {
  bool version = false;
  int port = 0;  // 0: absent, start the port search at 8080
  std::string bind = "127.0.0.1";
};

// The parsed options, or the exit status when parsing ended the program: 0 after --help
// (usage printed on `out`), 2 after bad input (usage line and error printed on `err`).
std::variant<Options, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err);

}  // namespace bracken::app
