// The HTTP/1.0 listener: one request per connection, many connections read at once, many
// requests dispatched at once. Each request is decoded into a http::Request, handed to the
// DispatchPool, and the returned http::Response is written back; the server answers malformed
// requests by itself.
//
// Threads, and what each may touch:
//   - The I/O thread runs serve_forever(): the thread start() creates (start_gateway does), or
//     the caller's own. It accepts, reads and decodes requests from every open connection at
//     once (non-blocking sockets under one poll()), writes the answers, enforces the time
//     limits and prints every log line. It alone touches the connections and the log sink. It
//     never runs a handler, so a slow handler never delays reading, writing or the 408s.
//   - The DispatchPool's workers (http/dispatch_pool.hpp) call the DispatchFn: a quick lane of
//     a few threads for pages that only use the local database, and a bounded slow lane for
//     routes that may wait on the network. The lane comes from the LaneFn the pool was built
//     with. Within a lane requests start in the order they were completed; a quick request
//     never waits behind a slow one. A full lane queues; nothing is refused while serving.
//   - Mesh requests reach the same pool from the Reticulum stack's threads (mesh/node.hpp),
//     which wait a bounded time for the answer.
// What a handler may assume: it runs on a pool worker, from start to end on that one thread
// (state kept per thread, like the dispatcher's CSRF token, is its own for the request); other
// handlers, of both lanes, run at the same time, so any state it shares with them (module
// statics, the store's pool, the vector index, the maps of running syncs) must be guarded.
// It must not touch the connection or the server.
// A client that is slow to send its request, sends nothing, or never reads its answer only
// holds its own connection. What the I/O thread shares with the workers (the list of finished
// answers) is guarded by one mutex; see GatewayServer's private members.
//
// Stopping: stop() closes the listening socket and the connections still sending their
// request, lets the requests already submitted finish for at most the drain time, answers the
// rest 503, writes out the answers it has (for at most FLUSH_TIME more), closes every
// connection and joins the I/O thread it started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/dispatch_pool.hpp"
#include "http/http.hpp"
#include "http/request_reader.hpp"
#include "http/records.hpp"
#include "util/thread_annotations.hpp"

namespace bracken::http {

// Receives each finished console line ("[Gateway] ..."), without a line end. Called only from
// the I/O thread.
using LogSink = std::function<void(const std::string& line)>;

// The listener's port; written once by start-up before the listener starts.
inline int GATEWAY_PORT = 8080;

// How long one whole request (request line, headers, body) may take to arrive, counted from
// the connection's acceptance (408 after it), and how long a client may leave its answer
// unread (no byte taken) before the connection is given up.
inline constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{30000};
// The most connections open at once. A new connection beyond it closes the oldest one that
// is still sending its request (idle spare connections, stalled clients); when every open
// connection is already waiting for or receiving its answer, the new one is closed instead.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// How long stop() lets requests already submitted finish, and how long after that it goes on
// writing out answers to clients that read slowly.
inline constexpr std::chrono::milliseconds DRAIN_TIME{5000};
inline constexpr std::chrono::milliseconds FLUSH_TIME{1000};

// Prints the line on standard output and flushes it at once.
void print_log_line(const std::string& line);

class GatewayServer {
 public:
  // Binds (bind_host, port) with address reuse and listens; port 0 takes any free port.
  // An IPv6 socket when bind_host contains ":", IPv4 otherwise. Throws std::system_error
  // with the system's message when the address cannot be bound, std::runtime_error when the
  // bind host cannot be resolved. Requests are dispatched on `pool`, which the server stops
  // when it stops (a pool shared with the mesh node stops serving it too).
  GatewayServer(std::string bind_host, int port, std::shared_ptr<DispatchPool> pool,
                LogSink log = print_log_line,
                std::chrono::milliseconds time_limit = REQUEST_TIME_LIMIT);
  // The same, on a pool of its own that sends every request down the quick lane.
  GatewayServer(std::string bind_host, int port, DispatchFn dispatch,
                LogSink log = print_log_line,
                std::chrono::milliseconds time_limit = REQUEST_TIME_LIMIT);
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // The port actually bound.
  int port() const { return port_; }

  // Runs serve_forever() on a thread of the server's own, which stop() joins. Call it once,
  // instead of serve_forever().
  void start();
  // Serves until stop(): runs the I/O loop on the calling thread. Call it once. On return every
  // connection is closed. A failure of the loop itself (poll failing) is thrown.
  void serve_forever();
  // Stops serving as described at the top of this file and returns when the I/O loop has
  // ended (at most about drain + FLUSH_TIME). Callable from any thread, also before serving
  // starts, and more than once (later calls return at once). Not from a handler of this server.
  void stop(std::chrono::milliseconds drain = DRAIN_TIME);

 private:
  class Connection;
  using ConnectionId = std::uint64_t;

  // A worker's result for one request: the bytes to send, the failure's message, or a refusal.
  struct Answer {
    ConnectionId id = 0;
    int status = 0;
    std::string bytes;
    std::shared_ptr<std::FILE> file;  // the rest of the body, read while it is sent
    std::optional<std::string> failure;
    bool refused = false;
  };

  // Worker threads (and stop()'s thread, for refusals): hands the outcome to the I/O thread.
  void deliver(ConnectionId id, Outcome outcome);

  // I/O thread: the loop and the steps of one connection's life.
  void accept_connections();
  void take_answers();
  // Once stop() has begun: no more accepting, no more requests read. True when the loop may end.
  bool wind_down();
  // Runs one step of a connection; a failure in it (out of memory, say) closes that connection.
  void guarded(Connection& conn, const std::function<void()>& step);
  void on_readable(Connection& conn);
  void on_writable(Connection& conn);
  void on_deadline(Connection& conn);
  void parse(Connection& conn);
  void enqueue(Connection& conn, http::Request request);
  void send_error(Connection& conn, int status, const std::string& message, bool linger = true);
  void start_writing(Connection& conn, std::string bytes, std::shared_ptr<std::FILE> file = nullptr);
  void write_failed(Connection& conn, const std::string& reason);
  void log_message(std::string_view message) const;
  void log_request(const Connection& conn, int status) const;
  void wake() const;

  // Set before serve_forever() and never changed afterwards.
  std::string bind_host_;
  std::shared_ptr<DispatchPool> pool_;
  LogSink log_;
  std::chrono::milliseconds time_limit_;
  int wake_fd_ = -1;  // eventfd: a finished answer or stop() wakes the I/O thread's poll()
  int port_ = 0;

  // stopping_: stop() has begun (accept nothing more). dispatch_ended_: the pool has answered
  // or refused every request it was given, so the loop may end once the answers are written.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> dispatch_ended_{false};

  // I/O thread only (listen_fd_ is closed by it when stopping; by the destructor otherwise).
  int listen_fd_ = -1;
  std::map<ConnectionId, std::unique_ptr<Connection>> connections_;  // ordered by age
  ConnectionId next_id_ = 1;
  std::chrono::steady_clock::time_point accept_paused_until_{};
  std::optional<std::chrono::steady_clock::time_point> flush_until_;

  util::Mutex mutex_;
  std::vector<Answer> answers_ GUARDED_BY(mutex_);  // finished, not yet taken by the I/O thread

  // stop()'s own: one stop at a time; whether the loop runs, and the thread start() made.
  util::Mutex stop_mutex_;
  util::Mutex loop_mutex_;
  util::CondVar loop_ended_;  // with loop_mutex_
  bool loop_running_ GUARDED_BY(loop_mutex_) = false;
  bool stopped_ GUARDED_BY(stop_mutex_) = false;
  std::thread io_thread_;
};

// Binds (bind_host, GATEWAY_PORT) and serves on the server's own thread (start()); returns at
// once with the running server, whose stop() (or destruction) ends it. Throws std::system_error
// when it cannot bind.
std::unique_ptr<GatewayServer> start_gateway(const std::string& bind_host, std::shared_ptr<DispatchPool> pool);
std::unique_ptr<GatewayServer> start_gateway(const std::string& bind_host, DispatchFn dispatch);

}  // namespace bracken::http
