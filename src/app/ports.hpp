// The free-port search run before the listener binds.
#pragma once

#include <stdexcept>
#include <string>

namespace bracken::app {

// Every port from the start of a search to its last was taken (or the host is not an address
// of this machine).
class NoFreePortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first port from `start` up to `last` (65535 unless a caller narrows the search) that a
// socket of the host's family could bind to with address reuse (the socket is closed at
// once). A port that holds only connections in TIME_WAIT counts as free; one with a live
// listener does not. Throws NoFreePortError, "No free port from {start} to {last} on {host}",
// when none could be bound.
int find_available_port(int start = 8080, const std::string& host = "127.0.0.1", int last = 65535);

}  // namespace bracken::app
