/*
 * Talks to a server under test over a plain blocking socket, so that a test decides the exact
 * bytes that go out. http_get and http_post build the request text and hand it to send_raw, which
 * connects, writes and passes the socket to read_reply. That collects bytes until the server
 * closes or time runs out, and parse_reply splits them into an HttpReply. No state is kept between
 * calls.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace bracken::testing {

namespace {

// The four-iterator form of std::equal compares lengths too, so "Host" does not match "Hosts".
bool same_name(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return "";
}

std::vector<std::string> HttpReply::headers_named(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) out.push_back(v);
  return out;
}

// Accepts a partial reply: without a blank line the whole text counts as the head and the body is
// empty, and when the status line is too short to hold a code, status stays 0.
HttpReply parse_reply(const std::string& raw) {
  HttpReply reply;
  reply.raw = raw;
  const auto head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  reply.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  std::size_t pos = head.find("\r\n");
  reply.status_line = head.substr(0, pos);
  // In "HTTP/1.0 200 OK" the code fills positions 9 to 11, hence the minimum length of 12.
  if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of spaces alone, find_first_not_of gives npos and erase leaves an empty text.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  return reply;
}

// A colon in the host selects IPv6. The host must be a numeric address, since inet_pton resolves
// no names. The caller owns the socket returned.
int connect_to(int port, const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
  }
  return fd;
}

HttpReply send_raw(int port, const std::string& request, const std::string& host,
                   std::chrono::milliseconds timeout) {
  const int fd = connect_to(port, host);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer (413) and close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  return read_reply(fd, timeout);
}

HttpReply read_reply(int fd, std::chrono::milliseconds timeout) {
  std::string raw;
  char buf[65536];
  // One deadline covers the whole reply, so a server that trickles bytes does not extend the wait.
  // A time-out raises no error: whatever has arrived is parsed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_reply(raw);
}

HttpReply http_get(int port, const std::string& target, const std::string& cookie) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  return send_raw(port, request + "\r\n");
}

HttpReply http_post(int port, const std::string& target, const std::string& form_body, const std::string& cookie) {
  // Content-Length counts the bytes of form_body, which is sent unchanged, so the caller must have
  // URL-encoded it.
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form_body.size()) + "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  return send_raw(port, request + "\r\n" + form_body);
}

}  // namespace bracken::testing
