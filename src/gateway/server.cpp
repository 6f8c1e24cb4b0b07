#include "gateway/server.hpp"

#include "gateway/multipart.hpp"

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

namespace bracken::gateway {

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

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && util::is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !util::is_blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.size() <= 10 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

// One accepted socket and where its request stands. Owned and touched by the I/O thread only.
class GatewayServer::Connection {
 public:
  // Reading the request (RequestLine, Headers, Body: the request's deadline runs), waiting for
  // the dispatch thread (Dispatching: no deadline), sending the answer (Writing: the deadline
  // is renewed by every byte the client takes), reading and dropping what the client still
  // sends after an early answer (Draining), and done (Closed: removed by the loop).
  enum class Phase { RequestLine, Headers, Body, Dispatching, Writing, Draining, Closed };
  // What follows a fully written answer.
  enum class AfterWrite { Close, Linger, LingerIfUnread };
  enum class LineStatus { Line, TooLong, NeedMore, Closed };

  Connection(int fd, ConnectionId id, Clock::time_point deadline) : fd(fd), id(id), deadline(deadline) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool reading() const { return phase == Phase::RequestLine || phase == Phase::Headers || phase == Phase::Body; }
  bool has_deadline() const { return phase != Phase::Dispatching && phase != Phase::Closed; }

  // Takes the next line, its "\n" included, of at most MAX_LINE_LENGTH bytes from the input.
  // Closed: the client ended its side before a line end; `line` holds what came (maybe nothing).
  LineStatus take_line(std::string& line) {
    const auto nl = in.find('\n', scan);
    if (nl != std::string::npos) {
      if (nl + 1 - pos > MAX_LINE_LENGTH) return LineStatus::TooLong;
      line.assign(in, pos, nl + 1 - pos);
      pos = scan = nl + 1;
      return LineStatus::Line;
    }
    if (in.size() - pos >= MAX_LINE_LENGTH) return LineStatus::TooLong;
    scan = in.size();
    if (!eof) return LineStatus::NeedMore;
    line.assign(in, pos);
    pos = scan = in.size();
    return LineStatus::Closed;
  }

  // Drops the input already taken.
  void compact() {
    in.erase(0, pos);
    scan -= pos;
    pos = 0;
  }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }

  const int fd;
  const ConnectionId id;
  Phase phase = Phase::RequestLine;
  Clock::time_point deadline;

  std::string in;         // received, from the request line on
  std::size_t pos = 0;    // start of what is not yet taken from `in`
  std::size_t scan = 0;   // where the search for the next line end resumes
  bool eof = false;       // the client has ended its side
  bool unread_input = false;  // the client sent more than the request took

  std::string requestline;  // as received, as UTF-8, without the line end (for the log)
  std::string method;
  std::string target;       // as UTF-8
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case name, value
  int header_lines = 0;
  handlers::Request request;  // filled while the body is awaited
  std::size_t body_length = 0;
  std::optional<std::string> boundary;  // of a multipart/form-data body

  std::string out;  // the answer being written
  std::size_t sent = 0;
  std::shared_ptr<std::FILE> file;  // the rest of the answer, taken a piece at a time once `out` is sent
  AfterWrite after = AfterWrite::Close;
  bool log_write_failure = false;  // a dispatched answer that cannot be delivered is logged as 502
};

void print_log_line(const std::string& line) { util::say(line); }

GatewayServer::GatewayServer(std::string bind_host, int port, DispatchFn dispatch, LogSink log,
                             std::chrono::milliseconds time_limit)
    : bind_host_(std::move(bind_host)),
      dispatch_(std::move(dispatch)),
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
  stop();
  if (dispatcher_.joinable()) dispatcher_.join();
  connections_.clear();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void GatewayServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  job_ready_.notify_all();
  wake();
}

void GatewayServer::wake() const {
  const std::uint64_t one = 1;
  // Only fails when the counter is near overflow, and then a wake-up is pending anyway.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// ---- Dispatch thread ----

void GatewayServer::dispatch_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      job_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Answer answer;
    answer.id = job.id;
    try {
      const handlers::Response record = dispatch_(job.request);
      answer.bytes = serialize_response(record, current_date());
      answer.file = record.body_file;
      answer.status = record.status;
    } catch (const std::exception& e) {
      answer.failure = e.what();
    } catch (...) {
      answer.failure = "unknown error";
    }
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
    }
    wake();
  }
}

// ---- I/O thread ----

void GatewayServer::serve_forever() {
  dispatcher_ = std::thread([this] { dispatch_loop(); });
  // However the loop ends, the dispatch thread finishes the request it holds and every
  // connection is closed.
  struct Finish {
    GatewayServer& server;
    ~Finish() {
      server.stop();
      server.dispatcher_.join();
      server.connections_.clear();
    }
  } finish{*this};

  std::vector<pollfd> fds;
  std::vector<Connection*> polled;  // the connection of fds[i + 2]
  while (!stopping_) {
    fds.clear();
    polled.clear();
    const auto now = Clock::now();
    const bool accepting = now >= accept_paused_until_;
    std::optional<Clock::time_point> next_deadline;
    if (!accepting) next_deadline = accept_paused_until_;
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
    if (stopping_) break;

    if (fds[0].revents != 0) take_answers();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      Connection& conn = *polled[i];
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
    if (fds[1].revents != 0) accept_connections();
  }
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
    connections_.emplace(id, std::make_unique<Connection>(fd, id, Clock::now() + time_limit_));
  }
}

void GatewayServer::take_answers() {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
  std::vector<Answer> answers;
  {
    std::lock_guard lock(mutex_);
    answers.swap(answers_);
  }
  for (Answer& answer : answers) {
    auto it = connections_.find(answer.id);
    if (it == connections_.end()) continue;  // cannot happen: a dispatched connection is kept
    Connection& conn = *it->second;
    guarded(conn, [&] {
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
  std::size_t want = READ_CHUNK;
  if (conn.phase == Connection::Phase::Body) {
    const std::size_t have = conn.in.size() - conn.pos;
    want = conn.body_length > have ? std::min(conn.body_length - have, BODY_READ_CHUNK) : READ_CHUNK;
  }
  const std::size_t old = conn.in.size();
  conn.in.resize(old + want);
  const ssize_t n = ::recv(conn.fd, conn.in.data() + old, want, 0);
  conn.in.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
    // The connection itself failed (reset by the client): drop it, go on.
    log_message(fmt::format("Error while serving a request: {}", system_message(errno)));
    conn.phase = Connection::Phase::Closed;
    return;
  }
  if (n == 0) conn.eof = true;
  parse(conn);
}

void GatewayServer::parse(Connection& conn) {
  using Phase = Connection::Phase;
  using LineStatus = Connection::LineStatus;
  for (bool progress = true; progress;) {
    std::string line;
    switch (conn.phase) {
      case Phase::RequestLine:
        switch (conn.take_line(line)) {
          case LineStatus::NeedMore: progress = false; break;
          case LineStatus::TooLong: send_error(conn, 414, std::string(util::reason_phrase(414))); break;
          case LineStatus::Closed: conn.phase = Phase::Closed; break;  // nothing, or no whole line
          case LineStatus::Line: parse_request_line(conn, line); break;
        }
        break;
      case Phase::Headers: {
        const LineStatus status = conn.take_line(line);
        if (status == LineStatus::NeedMore) {
          progress = false;
          break;
        }
        if (status == LineStatus::TooLong) {
          send_error(conn, 431, "Line too long");
          break;
        }
        if (line == "\r\n" || line == "\n") {
          head_complete(conn);
          break;
        }
        if (status == LineStatus::Line && ++conn.header_lines > MAX_HEADERS) {
          send_error(conn, 431, "Too many headers");
          break;
        }
        const std::string text = util::latin1_to_utf8(strip_line_end(line));
        if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
          if (!conn.headers.empty()) conn.headers.back().second += " " + std::string(util::trim(text));
        } else if (auto colon = text.find(':'); colon != std::string::npos) {
          conn.headers.emplace_back(util::ascii_lower(text.substr(0, colon)),
                                    std::string(util::trim(text.substr(colon + 1))));
        }
        if (status == LineStatus::Closed) head_complete(conn);  // the client ended the headers by closing
        break;
      }
      case Phase::Body:
        if (conn.in.size() - conn.pos >= conn.body_length || conn.eof) body_complete(conn);
        else progress = false;
        break;
      default:
        progress = false;
    }
  }
  if (conn.reading() && conn.pos > 0) conn.compact();
}

void GatewayServer::parse_request_line(Connection& conn, const std::string& line) {
  const std::string raw = strip_line_end(line);
  conn.requestline = util::latin1_to_utf8(raw);
  const auto words = split_words(raw);
  if (words.empty()) {
    conn.phase = Connection::Phase::Closed;
    return;
  }
  if (words.size() >= 3) {
    // "HTTP/" and two runs of digits joined by one ".".
    const std::string_view version = words.back();
    const std::string_view number = version.starts_with("HTTP/") ? version.substr(5) : std::string_view();
    const auto dot = number.find('.');
    const std::string_view major = number.substr(0, dot);
    const std::string_view minor = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
    if (!is_digits(major) || !is_digits(minor)) {
      return send_error(conn, 400, "Bad request version (" + quote_for_message(version) + ")");
    }
    if (std::stoll(std::string(major)) >= 2) {  // at most 10 digits: fits
      return send_error(conn, 505, "Invalid HTTP version (" + std::string(number) + ")");
    }
  }
  if (words.size() != 3) return send_error(conn, 400, "Bad request syntax (" + quote_for_message(raw) + ")");
  conn.method = std::string(words[0]);
  conn.target = util::latin1_to_utf8(words[1]);
  conn.phase = Connection::Phase::Headers;
}

void GatewayServer::head_complete(Connection& conn) {
  if (conn.method != "GET" && conn.method != "POST")
    return send_error(conn, 501, "Unsupported method (" + quote_for_message(conn.method) + ")");
  const std::optional<std::string> host = conn.header("host");
  if (!host_allowed(bind_host_, host)) return send_error(conn, 403, "Forbidden: Host header not allowed");

  handlers::Request request;
  request.method = conn.method;
  Target parts = split_target(conn.target);
  request.path = std::move(parts.path);
  try {
    request.query = form_decode(parts.query);
    if (auto cookie = conn.header("cookie")) request.cookies = parse_cookies(*cookie);
  } catch (const TooManyFields& e) {
    return send_error(conn, 413, e.what());
  }
  request.gateway_host = host ? *host : fmt::format("localhost:{}", port_);
  if (conn.method != "POST") return enqueue(conn, std::move(request));

  const std::optional<long long> length = util::parse_integer(conn.header("content-length").value_or("0"));
  if (!length || *length < 0) return send_error(conn, 400, "Invalid Content-Length");
  // A form with a file (multipart) may be larger than a form of fields: it carries a whole
  // collection to import.
  conn.boundary = multipart_boundary(conn.header("content-type").value_or(""));
  const std::size_t cap = conn.boundary ? MAX_UPLOAD_SIZE : MAX_BODY_SIZE;
  if (static_cast<unsigned long long>(*length) > cap) return send_error(conn, 413, "Request body too large");
  conn.body_length = static_cast<std::size_t>(*length);
  conn.request = std::move(request);
  conn.phase = Connection::Phase::Body;
}

void GatewayServer::body_complete(Connection& conn) {
  const std::string body = conn.in.substr(conn.pos, conn.body_length);
  conn.unread_input = conn.in.size() - conn.pos > conn.body_length;
  conn.in.clear();
  conn.in.shrink_to_fit();
  conn.pos = conn.scan = 0;
  try {
    if (conn.boundary) {
      // Files keep their bytes as sent (their character set is the importer's to find out).
      MultipartForm form = decode_multipart(body, *conn.boundary);
      conn.request.body = std::move(form.fields);
      conn.request.files = std::move(form.files);
    } else {
      conn.request.body = form_decode(util::utf8_sanitize(body));
    }
  } catch (const TooManyFields& e) {
    return send_error(conn, 413, e.what());
  } catch (const MalformedMultipart& e) {
    return send_error(conn, 400, e.what());
  }
  enqueue(conn, std::move(conn.request));
}

void GatewayServer::enqueue(Connection& conn, handlers::Request request) {
  conn.phase = Connection::Phase::Dispatching;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{conn.id, std::move(request)});
  }
  job_ready_.notify_one();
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
  if (conn.after == Connection::AfterWrite::LingerIfUnread) linger = conn.unread_input || readable_now(conn.fd);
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
    case Connection::Phase::RequestLine:
    case Connection::Phase::Headers:
    case Connection::Phase::Body:
      return send_error(conn, 408, std::string(util::reason_phrase(408)), false);
    case Connection::Phase::Writing:
      return write_failed(conn, system_message(ETIMEDOUT));
    default:
      conn.phase = Connection::Phase::Closed;
  }
}

void GatewayServer::log_message(std::string_view message) const { log_(format_log_line(message)); }

void GatewayServer::log_request(const Connection& conn, int status) const {
  log_message(fmt::format("\"{}\" {} -", conn.requestline, status));
}

namespace {
// The program's listener: lives, like its serving thread, until the process ends.
GatewayServer* listener = nullptr;
}  // namespace

void start_gateway(const std::string& bind_host, DispatchFn dispatch) {
  listener = new GatewayServer(bind_host, GATEWAY_PORT, std::move(dispatch));
  std::thread([server = listener] { server->serve_forever(); }).detach();
}

}  // namespace bracken::gateway
