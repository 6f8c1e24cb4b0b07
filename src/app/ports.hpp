// The free-port search run before the listener binds.
#pragma once

#include <string>

namespace bracken::app {

// The first port from `start` to `start + max_attempts - 1` that a socket of the host's family
// could bind to with address reuse (the socket is closed at once), or `start` when none. A port
// that holds only connections in TIME_WAIT counts as free; one with a live listener does not.
int find_available_port(int start = 8080, int max_attempts = 20, const std::string& host = "127.0.0.1");

}  // namespace bracken::app
