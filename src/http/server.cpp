#include "http/server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "util/console.hpp"
#include "util/http_status.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace bracken::http {

namespace {

using Clock = std::chrono::steady_clock;

// After an early answer the client may still be sending; how long its rest is read and dropped.
constexpr std::chrono::milliseconds LINGER_TIME{1000};
// How much one read takes from a connection before the loop turns to the others.
constexpr std::size_t READ_CHUNK = 65536;
constexpr std::size_t BODY_READ_CHUNK = 1 << 20;
constexpr std::size_t FILE_CHUNK = 1 << 16;  // the piece of a file body read at a time
// Connections accepted per turn of the loop, so that a burst of them cannot starve the rest.
constexpr int ACCEPTS_PER_TURN = 64;

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::system_category()); }

std::string system_message(int error) { return std::system_category().message(error); }

std::string current_date() { return http_date(std::time(nullptr)); }

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

// One accepted socket and where its request stands. Owned and touched by the I/O thread only.
class GatewayServer::Connection {
 public:
  // Reading the request (the request's deadline runs), waiting for its answer from the dispatch pool
  // (Dispatching: no deadline), sending the answer (Writing: the deadline is renewed by every
  // byte the client takes), reading and dropping what the client still sends after an early
  // answer (Draining), and done (Closed: removed by the loop).
  enum class Phase { Reading, Dispatching, Writing, Draining, Closed };
  // What follows a fully written answer.
  enum class AfterWrite { Close, Linger, LingerIfUnread };

  Connection(int fd, ConnectionId id, Clock::time_point deadline, const std::string& bind_host, int port)
      : fd(fd), id(id), deadline(deadline), reader(bind_host, port) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool reading() const { return phase == Phase::Reading; }
  bool has_deadline() const { return phase != Phase::Dispatching && phase != Phase::Closed; }

  const int fd;
  const ConnectionId id;
  Phase phase = Phase::Reading;
  Clock::time_point deadline;
  RequestReader reader;  // the request, as its bytes arrive

  std::string out;  // the answer being written
  std::size_t sent = 0;
  std::shared_ptr<std::FILE> file;  // the rest of the answer, taken a piece at a time once `out` is sent
  AfterWrite after = AfterWrite::Close;
  bool log_write_failure = false;  // a dispatched answer that cannot be delivered is logged as 502
};

void print_log_line(const std::string& line) { util::say(line); }

GatewayServer::GatewayServer(std::string bind_host, int port, DispatchFn dispatch, LogSink log,
                             std::chrono::milliseconds time_limit)
    : GatewayServer(std::move(bind_host), port, std::make_shared<DispatchPool>(std::move(dispatch)), std::move(log),
                    time_limit) {}

GatewayServer::GatewayServer(std::string bind_host, int port, std::shared_ptr<DispatchPool> pool, LogSink log,
                             std::chrono::milliseconds time_limit)
    : bind_host_(std::move(bind_host)),
      pool_(std::move(pool)),
      log_(std::move(log)),
      time_limit_(time_limit) {
  const util::SocketAddress address = util::bind_address(bind_host_, port);
  try {
    listen_fd_ = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) throw_errno();
    const int on = 1;
    if (::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listen_fd_, address.get(), address.length) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0)
      throw_errno();
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) throw_errno();
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw_errno();
  } catch (...) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw;
  }
}

GatewayServer::~GatewayServer() {
  stop(std::chrono::milliseconds(0));
  connections_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_fd_);
}

void GatewayServer::start() {
  io_thread_ = std::thread([this] {
    try {
      serve_forever();
    } catch (const std::exception& e) {
      log_message(fmt::format("The listener stopped: {}", e.what()));
    }
  });
}

void GatewayServer::stop(std::chrono::milliseconds drain) {
  util::MutexLock stop_lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  wake();
  // Answers and refusals come back through deliver() while the I/O loop still runs.
  pool_->stop(drain);
  dispatch_ended_ = true;
  wake();
  if (io_thread_.joinable()) {
    if (io_thread_.get_id() == std::this_thread::get_id()) io_thread_.detach();
    else io_thread_.join();
    return;
  }
  // serve_forever() on a thread of the caller's: wait until it has ended, if it runs at all.
  util::MutexLock lock(loop_mutex_);
  loop_ended_.wait(loop_mutex_, [this]() REQUIRES(loop_mutex_) { return !loop_running_; });
}

void GatewayServer::wake() const {
  const std::uint64_t one = 1;
  // Only fails when the counter is near overflow, and then a wake-up is pending anyway.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// ---- Worker threads ----

void GatewayServer::deliver(ConnectionId id, Outcome outcome) {
  Answer answer;
  answer.id = id;
  switch (outcome.kind) {
    case Outcome::Kind::answered:
      try {
        answer.bytes = serialize_response(outcome.response, current_date());
        answer.file = outcome.response.body_file;
        answer.status = outcome.response.status;
      } catch (const std::exception& e) {
        answer.failure = e.what();
      }
      break;
    case Outcome::Kind::failed: answer.failure = std::move(outcome.failure); break;
    case Outcome::Kind::refused: answer.refused = true; break;
  }
  {
    util::MutexLock lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  wake();
}

// ---- I/O thread ----

void GatewayServer::serve_forever() {
  {
    util::MutexLock lock(loop_mutex_);
    if (stopping_) return;
    loop_running_ = true;
  }
  // However the loop ends, every connection is closed and a waiting stop() learns of it.
  struct Finish {
    GatewayServer& server;
    ~Finish() {
      server.connections_.clear();
      {
        util::MutexLock lock(server.loop_mutex_);
        server.loop_running_ = false;
      }
      server.loop_ended_.notify_all();
    }
  } finish{*this};

  std::vector<pollfd> fds;
  std::vector<Connection*> polled;  // the connection of fds[i + 2]
  for (;;) {
    if (stopping_ && wind_down()) break;
    fds.clear();
    polled.clear();
    const auto now = Clock::now();
    const bool accepting = now >= accept_paused_until_ && listen_fd_ >= 0;
    std::optional<Clock::time_point> next_deadline = flush_until_;
    if (listen_fd_ >= 0 && !accepting && (!next_deadline || accept_paused_until_ < *next_deadline))
      next_deadline = accept_paused_until_;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});  // a negative descriptor is skipped
    for (const auto& [id, conn] : connections_) {
      if (conn->phase == Connection::Phase::Dispatching) continue;
      fds.push_back({conn->fd, static_cast<short>(conn->phase == Connection::Phase::Writing ? POLLOUT : POLLIN), 0});
      polled.push_back(conn.get());
      if (!next_deadline || conn->deadline < *next_deadline) next_deadline = conn->deadline;
    }
    int timeout = -1;
    if (next_deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_deadline - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }

    if (fds[0].revents != 0) take_answers();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      Connection& conn = *polled[i];
      if (conn.phase == Connection::Phase::Closed) continue;  // closed by wind_down meanwhile
      guarded(conn, [&] {
        if (conn.phase == Connection::Phase::Writing) on_writable(conn);
        else on_readable(conn);
      });
    }
    const auto after = Clock::now();
    for (const auto& entry : connections_) {
      Connection& conn = *entry.second;
      if (conn.has_deadline() && conn.deadline <= after) guarded(conn, [&] { on_deadline(conn); });
    }
    std::erase_if(connections_, [](const auto& entry) { return entry.second->phase == Connection::Phase::Closed; });
    if (fds[1].revents != 0 && !stopping_) accept_connections();
  }
}

bool GatewayServer::wind_down() {
  if (listen_fd_ >= 0) {
    // New connections are refused by the system from now on.
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // Requests not yet complete are never dispatched; answers already written need no lingering.
  for (const auto& entry : connections_) {
    Connection& conn = *entry.second;
    if (conn.reading() || conn.phase == Connection::Phase::Draining) conn.phase = Connection::Phase::Closed;
  }
  std::erase_if(connections_, [](const auto& entry) { return entry.second->phase == Connection::Phase::Closed; });
  if (!dispatch_ended_) return false;
  // Every answer and refusal is in answers_ by now (stop() sets dispatch_ended_ after the pool's
  // stop returned): take them, then write for at most FLUSH_TIME.
  take_answers();
  if (!flush_until_) flush_until_ = Clock::now() + FLUSH_TIME;
  const bool writing = std::any_of(connections_.begin(), connections_.end(), [](const auto& entry) {
    return entry.second->phase == Connection::Phase::Writing;
  });
  return !writing || Clock::now() >= *flush_until_;
}

void GatewayServer::accept_connections() {
  for (int i = 0; i < ACCEPTS_PER_TURN; ++i) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;  // one that died in the queue
      // Out of descriptors or memory: pause accepting for a moment so the loop does not spin.
      if (errno != EAGAIN && errno != EWOULDBLOCK) accept_paused_until_ = Clock::now() + std::chrono::milliseconds(50);
      return;
    }
    if (connections_.size() >= MAX_CONNECTIONS) {
      // Make room by closing the oldest connection that has not finished sending its request
      // (or is only draining after its answer): idle spare connections and stalled clients go
      // first, while a new connection is most likely a live request. When every connection is
      // waiting for or receiving its answer, the new one is the one refused.
      auto oldest = std::find_if(connections_.begin(), connections_.end(), [](const auto& entry) {
        return entry.second->reading() || entry.second->phase == Connection::Phase::Draining;
      });
      if (oldest == connections_.end()) {
        ::close(fd);
        continue;
      }
      connections_.erase(oldest);
    }
    const ConnectionId id = next_id_++;
    connections_.emplace(id, std::make_unique<Connection>(fd, id, Clock::now() + time_limit_, bind_host_, port_));
  }
}

void GatewayServer::take_answers() {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
  std::vector<Answer> answers;
  {
    util::MutexLock lock(mutex_);
    answers.swap(answers_);
  }
  for (Answer& answer : answers) {
    auto it = connections_.find(answer.id);
    if (it == connections_.end()) continue;  // cannot happen: a dispatched connection is kept
    Connection& conn = *it->second;
    guarded(conn, [&] {
      if (answer.refused) return send_error(conn, 503, std::string(util::reason_phrase(503)), false);
      if (answer.failure) return send_error(conn, 502, "Gateway error: " + *answer.failure);
      log_request(conn, answer.status);
      conn.after = Connection::AfterWrite::LingerIfUnread;
      conn.log_write_failure = true;
      start_writing(conn, std::move(answer.bytes), std::move(answer.file));
    });
  }
}

void GatewayServer::guarded(Connection& conn, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    // Out of memory while decoding, say: this connection is lost, the others go on.
    log_message(fmt::format("Error while serving a request: {}", e.what()));
    conn.phase = Connection::Phase::Closed;
  }
}

void GatewayServer::on_readable(Connection& conn) {
  if (conn.phase == Connection::Phase::Draining) {
    char sink[16384];
    const ssize_t n = ::recv(conn.fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
      conn.phase = Connection::Phase::Closed;
    return;
  }
  const std::size_t missing = conn.reader.body_missing();
  const std::size_t want = missing > 0 ? std::min(missing, BODY_READ_CHUNK) : READ_CHUNK;
  char* into = conn.reader.prepare(want);
  const ssize_t n = ::recv(conn.fd, into, want, 0);
  conn.reader.commit(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
    // The connection itself failed (reset by the client): drop it, go on.
    log_message(fmt::format("Error while serving a request: {}", system_message(errno)));
    conn.phase = Connection::Phase::Closed;
    return;
  }
  if (n == 0) conn.reader.end_of_input();
  parse(conn);
}

void GatewayServer::parse(Connection& conn) {
  switch (conn.reader.parse()) {
    case RequestReader::State::Reading: return;
    case RequestReader::State::Closed: conn.phase = Connection::Phase::Closed; return;
    case RequestReader::State::Failed: {
      const RequestReader::Failure failure = conn.reader.failure();
      return send_error(conn, failure.status, failure.message);
    }
    case RequestReader::State::Complete: return enqueue(conn, conn.reader.take_request());
  }
}

void GatewayServer::enqueue(Connection& conn, http::Request request) {
  conn.phase = Connection::Phase::Dispatching;
  // The answer comes back through answers_; a refusal may come at once, on this thread.
  pool_->submit(std::move(request), [this, id = conn.id](Outcome outcome) { deliver(id, std::move(outcome)); });
}

void GatewayServer::send_error(Connection& conn, int status, const std::string& message, bool linger) {
  log_message(fmt::format("code {}, message {}", status, message));
  log_request(conn, status);
  conn.after = linger ? Connection::AfterWrite::Linger : Connection::AfterWrite::Close;
  conn.log_write_failure = false;  // the client has gone; nothing more to tell it
  start_writing(conn, server_error_response(status, message, current_date()));
}

void GatewayServer::start_writing(Connection& conn, std::string bytes, std::shared_ptr<std::FILE> file) {
  conn.out = std::move(bytes);
  conn.sent = 0;
  conn.file = std::move(file);
  conn.phase = Connection::Phase::Writing;
  conn.deadline = Clock::now() + time_limit_;
  on_writable(conn);  // most answers fit in the socket's buffer at once
}

void GatewayServer::on_writable(Connection& conn) {
  for (;;) {
    while (conn.sent < conn.out.size()) {
      const ssize_t n = ::send(conn.fd, conn.out.data() + conn.sent, conn.out.size() - conn.sent, MSG_NOSIGNAL);
      if (n > 0) {
        conn.sent += static_cast<std::size_t>(n);
        conn.deadline = Clock::now() + time_limit_;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the rest when the client reads
      return write_failed(conn, system_message(n < 0 ? errno : EPIPE));
    }
    if (!conn.file) break;
    // A file body goes out one piece at a time, so only a piece of it is ever in memory.
    conn.out.resize(FILE_CHUNK);
    const std::size_t got = std::fread(conn.out.data(), 1, FILE_CHUNK, conn.file.get());
    conn.out.resize(got);
    conn.sent = 0;
    if (got > 0) continue;
    const bool failed = std::ferror(conn.file.get()) != 0;
    conn.file.reset();
    if (failed) return write_failed(conn, system_message(EIO));
  }
  conn.out.clear();
  conn.out.shrink_to_fit();
  // Closing with unread input would reset the connection and could lose the answer before the
  // client reads it. So end our side, then read and drop what still comes, for a short while.
  bool linger = conn.after == Connection::AfterWrite::Linger;
  if (conn.after == Connection::AfterWrite::LingerIfUnread) linger = conn.reader.unread_input() || readable_now(conn.fd);
  if (!linger) {
    conn.phase = Connection::Phase::Closed;
    return;
  }
  ::shutdown(conn.fd, SHUT_WR);
  conn.phase = Connection::Phase::Draining;
  conn.deadline = Clock::now() + LINGER_TIME;
}

void GatewayServer::write_failed(Connection& conn, const std::string& reason) {
  if (conn.log_write_failure) {
    // The client is gone or stopped reading: the 502 is logged, but there is no one to send it to.
    log_message(fmt::format("code 502, message Gateway error: {}", reason));
    log_request(conn, 502);
  }
  conn.phase = Connection::Phase::Closed;
}

void GatewayServer::on_deadline(Connection& conn) {
  switch (conn.phase) {
    case Connection::Phase::Reading:
      return send_error(conn, 408, std::string(util::reason_phrase(408)), false);
    case Connection::Phase::Writing:
      return write_failed(conn, system_message(ETIMEDOUT));
    default:
      conn.phase = Connection::Phase::Closed;
  }
}

void GatewayServer::log_message(std::string_view message) const { log_(format_log_line(message)); }

void GatewayServer::log_request(const Connection& conn, int status) const {
  log_message(fmt::format("\"{}\" {} -", conn.reader.request_line(), status));
}

std::unique_ptr<GatewayServer> start_gateway(const std::string& bind_host, std::shared_ptr<DispatchPool> pool) {
  auto server = std::make_unique<GatewayServer>(bind_host, GATEWAY_PORT, std::move(pool));
  server->start();
  return server;
}

std::unique_ptr<GatewayServer> start_gateway(const std::string& bind_host, DispatchFn dispatch) {
  return start_gateway(bind_host, std::make_shared<DispatchPool>(std::move(dispatch)));
}

}  // namespace bracken::http
