// The HTTP/1.0 listener: one request per connection, many connections read at once, one request
// dispatched at a time. Each request is decoded into a http::Request, handed to the dispatch
// function, and the returned http::Response is written back; the server answers malformed
// requests by itself.
//
// Threads. serve_forever() runs the connection loop on the calling thread (the I/O thread) and
// starts one dispatch thread of its own:
//   - The I/O thread accepts, reads and decodes requests from every open connection at once
//     (non-blocking sockets under one poll()), writes the answers, enforces the time limits and
//     prints every log line. It alone touches the connections and the log sink.
//   - The dispatch thread is the only thread that calls the DispatchFn: it takes complete
//     requests one at a time, in the order they were completed, and turns each into the bytes
//     of its answer. Handlers and their state therefore stay single-threaded, and the per-thread
//     request state of the dispatcher (the CSRF token) belongs to this thread.
// A client that is slow to send its request, sends nothing, or never reads its answer only
// holds its own connection: it costs the others neither the dispatch thread nor the I/O thread.
// What the two threads share (the queue of complete requests and the list of finished answers)
// is guarded by one mutex; see GatewayServer's private members.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "http/http.hpp"
#include "http/request_reader.hpp"
#include "http/records.hpp"

namespace bracken::http {

using DispatchFn = std::function<http::Response(const http::Request&)>;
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

  // Serves until stop(): runs the I/O loop on the calling thread and the dispatch thread
  // beside it. Call it once. On return every connection is closed and the dispatch thread
  // has finished the request it was dispatching.
  void serve_forever();
  // Makes serve_forever() return soon; callable from any thread, also before it starts.
  void stop();

 private:
  class Connection;
  using ConnectionId = std::uint64_t;

  // A complete, decoded request waiting for the dispatch thread.
  struct Job {
    ConnectionId id;
    http::Request request;
  };
  // The dispatch thread's result for one job: the bytes to send, or the failure's message.
  struct Answer {
    ConnectionId id = 0;
    int status = 0;
    std::string bytes;
    std::shared_ptr<std::FILE> file;  // the rest of the body, read while it is sent
    std::optional<std::string> failure;
  };

  // Dispatch thread.
  void dispatch_loop();

  // I/O thread: the loop and the steps of one connection's life.
  void accept_connections();
  void take_answers();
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
  DispatchFn dispatch_;
  LogSink log_;
  std::chrono::milliseconds time_limit_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: a finished answer or stop() wakes the I/O thread's poll()
  int port_ = 0;

  // Set by stop() under mutex_ (so that the dispatch thread's wait cannot miss it); read anywhere.
  std::atomic<bool> stopping_{false};

  // I/O thread only.
  std::map<ConnectionId, std::unique_ptr<Connection>> connections_;  // ordered by age
  ConnectionId next_id_ = 1;
  std::chrono::steady_clock::time_point accept_paused_until_{};
  std::thread dispatcher_;

  std::mutex mutex_;
  std::condition_variable job_ready_;  // signalled with mutex_ when jobs_ grows or on stop
  std::deque<Job> jobs_;               // guarded by mutex_: oldest first
  std::vector<Answer> answers_;        // guarded by mutex_: finished, not yet taken by the I/O thread
};

// Binds (bind_host, GATEWAY_PORT) and serves on a detached thread for the life of the
// process; returns at once. Throws std::system_error when it cannot bind.
void start_gateway(const std::string& bind_host, DispatchFn dispatch);

}  // namespace bracken::http
