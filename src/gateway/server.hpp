// The HTTP/1.0 listener: one connection at a time, one request per connection. Each request
// is decoded into a handlers::Request, handed to the dispatch function, and the returned
// handlers::Response is written back; the server answers malformed requests by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/http.hpp"
#include "handlers/records.hpp"

namespace bracken::gateway {

using DispatchFn = std::function<handlers::Response(const handlers::Request&)>;
// Receives each finished console line ("[Gateway] ..."), without a line end.
using LogSink = std::function<void(const std::string& line)>;

// The listener's port; written once by start-up before the listener starts.
inline int GATEWAY_PORT = 8080;

// How long one whole request (request line, headers, body) may take to arrive, and how long
// a client may leave the response unread, before the connection is given up.
inline constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{30000};
// The longest request line or header line, line end included.
inline constexpr std::size_t MAX_LINE_LENGTH = 65536;
inline constexpr int MAX_HEADERS = 100;

// Prints the line on standard output and flushes it at once.
void print_log_line(const std::string& line);

class GatewayServer {
 public:
  // Binds (bind_host, port) with address reuse and listens; port 0 takes any free port.
  // An IPv6 socket when bind_host contains ":", IPv4 otherwise. Throws std::system_error
  // with the system's message when the address cannot be bound, std::runtime_error when the
  // bind host cannot be resolved.
  GatewayServer(std::string bind_host, int port, DispatchFn dispatch,
                LogSink log = print_log_line,
                std::chrono::milliseconds time_limit = REQUEST_TIME_LIMIT);
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // The port actually bound.
  int port() const { return port_; }

  // Accepts one connection, serves its one request and closes it. Returns false once the
  // server has been stopped.
  bool serve_one();
  // Serves connections one after another until stop().
  void serve_forever();
  // Makes a waiting or later serve_one() return false; a request in progress is finished.
  void stop();

 private:
  class Connection;

  void serve_connection(Connection& conn);
  void forward(Connection& conn, const std::string& method, const std::string& target);
  void send_error(Connection& conn, int status, const std::string& message, bool linger = true);
  void log_message(std::string_view message) const;
  void log_request(int status) const;

  std::string bind_host_;
  DispatchFn dispatch_;
  LogSink log_;
  std::chrono::milliseconds time_limit_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  // State of the request being served (only the serving thread touches it).
  std::string requestline_;  // as received, as UTF-8, without the line end
  std::vector<std::pair<std::string, std::string>> headers_;  // lower-case name, value
};

// Binds (bind_host, GATEWAY_PORT) and serves on a detached thread for the life of the
// process; returns at once. Throws std::system_error when it cannot bind.
void start_gateway(const std::string& bind_host, DispatchFn dispatch);

}  // namespace bracken::gateway
