#include "gateway/server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/console.hpp"
#include "util/http_status.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace bracken::gateway {

namespace {

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::system_category()); }

// The client took longer than the time limit to send its request.
struct RequestTimeout {};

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

}  // namespace

// One accepted socket with its read buffer and the deadline of the request on it.
class GatewayServer::Connection {
 public:
  enum class LineStatus { Line, TooLong, Closed };

  Connection(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads one line, its "\n" included, of at most `max` bytes. On Closed, `line` holds what
  // came before the client closed (possibly nothing). Throws RequestTimeout.
  LineStatus read_line(std::string& line, std::size_t max) {
    std::size_t scanned = 0;
    for (;;) {
      auto nl = buffer_.find('\n', scanned);
      if (nl != std::string::npos) {
        if (nl + 1 > max) return LineStatus::TooLong;
        line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return LineStatus::Line;
      }
      if (buffer_.size() >= max) return LineStatus::TooLong;
      scanned = buffer_.size();
      if (!fill()) {
        line = std::move(buffer_);
        buffer_.clear();
        return LineStatus::Closed;
      }
    }
  }

  // Reads `size` bytes, or fewer when the client closes first. Throws RequestTimeout.
  std::string read_body(std::size_t size) {
    std::string body = buffer_.substr(0, size);
    buffer_.erase(0, body.size());
    while (body.size() < size) {
      wait_readable();
      const std::size_t old = body.size();
      body.resize(old + std::min<std::size_t>(size - old, 1 << 20));
      const ssize_t n = ::recv(fd_, body.data() + old, body.size() - old, 0);
      body.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0) break;
      if (n < 0 && errno != EINTR && errno != EAGAIN) throw_errno();
    }
    return body;
  }

  // Sends everything; a client that reads nothing for the send time-out fails it.
  void send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw std::system_error(ETIMEDOUT, std::system_category());
        throw_errno();
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Whether the client sent more than was read (a body beyond its Content-Length, say).
  bool has_unread_input() {
    pollfd p{fd_, POLLIN, 0};
    return !buffer_.empty() || ::poll(&p, 1, 0) > 0;
  }

  // After an early answer the client may still be sending a request we did not read; closing
  // on unread data would reset the connection and lose the answer. So end our side, then
  // discard what still comes for a short while.
  void linger() {
    ::shutdown(fd_, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char sink[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      if (::recv(fd_, sink, sizeof sink, 0) <= 0) return;
    }
  }

 private:
  // Waits until data can be read, at most until the deadline.
  void wait_readable() {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw RequestTimeout{};
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (rc > 0) return;
      if (rc == 0) throw RequestTimeout{};
      if (errno != EINTR) throw_errno();
    }
  }

  // Appends what arrives to the buffer; false when the client has closed.
  bool fill() {
    for (;;) {
      wait_readable();
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno != EINTR && errno != EAGAIN) throw_errno();
    }
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::string buffer_;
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
    listen_fd_ = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw_errno();
    const int on = 1;
    if (::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listen_fd_, address.get(), address.length) != 0 || ::listen(listen_fd_, 16) != 0)
      throw_errno();
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) throw_errno();
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  } catch (...) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw;
  }
}

GatewayServer::~GatewayServer() { ::close(listen_fd_); }

void GatewayServer::stop() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes a thread waiting in accept()
}

void GatewayServer::serve_forever() {
  while (serve_one()) {
  }
}

bool GatewayServer::serve_one() {
  if (stopping_) return false;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (stopping_) return false;
    // A connection that died in the queue, or a signal: nothing to do. Anything else (out of
    // descriptors) gets a short pause so that the loop does not spin.
    if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  }
  Connection conn(fd, std::chrono::steady_clock::now() + time_limit_);
  timeval send_limit{};
  send_limit.tv_sec = static_cast<time_t>(time_limit_.count() / 1000);
  send_limit.tv_usec = static_cast<suseconds_t>((time_limit_.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  requestline_.clear();
  headers_.clear();
  try {
    serve_connection(conn);
  } catch (const RequestTimeout&) {
    send_error(conn, 408, std::string(util::reason_phrase(408)), false);
  } catch (const std::exception& e) {
    // The connection itself failed (reset by the client, out of memory): drop it, go on.
    log_message(fmt::format("Error while serving a request: {}", e.what()));
  }
  return true;
}

void GatewayServer::serve_connection(Connection& conn) {
  std::string raw;
  switch (conn.read_line(raw, MAX_LINE_LENGTH)) {
    case Connection::LineStatus::TooLong:
      return send_error(conn, 414, std::string(util::reason_phrase(414)));
    case Connection::LineStatus::Closed:
      return;  // nothing, or no whole line: the client went away
    case Connection::LineStatus::Line:
      break;
  }
  raw = strip_line_end(raw);
  requestline_ = util::latin1_to_utf8(raw);
  const auto words = split_words(raw);
  if (words.empty()) return;
  if (words.size() >= 3) {
    // "HTTP/" and two runs of digits joined by one ".".
    const std::string_view version = words.back();
    const std::string_view number = version.starts_with("HTTP/") ? version.substr(5) : std::string_view();
    const auto dot = number.find('.');
    const std::string_view major = number.substr(0, dot);
    const std::string_view minor = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
    if (!is_digits(major) || !is_digits(minor))
      return send_error(conn, 400, "Bad request version (" + quote_for_message(version) + ")");
    if (std::stoll(std::string(major)) >= 2)  // at most 10 digits: fits
      return send_error(conn, 505, "Invalid HTTP version (" + std::string(number) + ")");
  }
  if (words.size() != 3)
    return send_error(conn, 400, "Bad request syntax (" + quote_for_message(raw) + ")");

  for (int count = 0;;) {
    std::string line;
    const auto status = conn.read_line(line, MAX_LINE_LENGTH);
    if (status == Connection::LineStatus::TooLong) return send_error(conn, 431, "Line too long");
    if (line == "\r\n" || line == "\n") break;
    if (status == Connection::LineStatus::Line && ++count > MAX_HEADERS)
      return send_error(conn, 431, "Too many headers");
    const std::string text = util::latin1_to_utf8(strip_line_end(line));
    if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
      if (!headers_.empty()) headers_.back().second += " " + std::string(util::trim(text));
    } else if (auto colon = text.find(':'); colon != std::string::npos) {
      headers_.emplace_back(util::ascii_lower(text.substr(0, colon)), std::string(util::trim(text.substr(colon + 1))));
    }
    if (status == Connection::LineStatus::Closed) break;  // the client ended the headers by closing
  }

  const std::string method(words[0]);
  if (method != "GET" && method != "POST")
    return send_error(conn, 501, "Unsupported method (" + quote_for_message(method) + ")");
  forward(conn, method, util::latin1_to_utf8(words[1]));
}

void GatewayServer::forward(Connection& conn, const std::string& method, const std::string& target) {
  auto header = [this](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : headers_)
      if (n == name) return v;
    return std::nullopt;
  };
  const std::optional<std::string> host = header("host");
  if (!host_allowed(bind_host_, host)) return send_error(conn, 403, "Forbidden: Host header not allowed");

  handlers::Request request;
  request.method = method;
  Target parts = split_target(target);
  request.path = std::move(parts.path);
  request.query = form_decode(parts.query);
  if (method == "POST") {
    const std::optional<long long> length = util::parse_integer(header("content-length").value_or("0"));
    if (!length || *length < 0) return send_error(conn, 400, "Invalid Content-Length");
    if (static_cast<unsigned long long>(*length) > MAX_BODY_SIZE)
      return send_error(conn, 413, "Request body too large");
    request.body = form_decode(util::utf8_sanitize(conn.read_body(static_cast<std::size_t>(*length))));
  }
  if (auto cookie = header("cookie")) request.cookies = parse_cookies(*cookie);
  request.gateway_host = host ? *host : fmt::format("localhost:{}", port_);

  std::string response;
  std::optional<std::string> failure;
  try {
    const handlers::Response record = dispatch_(request);
    response = serialize_response(record, current_date());
    log_request(record.status);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure) return send_error(conn, 502, "Gateway error: " + *failure);
  try {
    conn.send_all(response);
    if (conn.has_unread_input()) conn.linger();
  } catch (const std::exception& e) {
    // The client is gone or stopped reading: the 502 is logged, but there is no one to send it to.
    log_message(fmt::format("code 502, message Gateway error: {}", e.what()));
    log_request(502);
  }
}

void GatewayServer::send_error(Connection& conn, int status, const std::string& message, bool linger) {
  log_message(fmt::format("code {}, message {}", status, message));
  log_request(status);
  try {
    conn.send_all(server_error_response(status, message, current_date()));
    if (linger) conn.linger();
  } catch (const std::system_error&) {
    // The client has gone; nothing more to tell it.
  }
}

void GatewayServer::log_message(std::string_view message) const { log_(format_log_line(message)); }

void GatewayServer::log_request(int status) const {
  log_message(fmt::format("\"{}\" {} -", requestline_, status));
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
