// A plain HTTP client for tests: sends exact bytes over a socket and reads the whole answer
// (the server closes the connection after each response).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace bracken::testing {

struct HttpReply {
  std::string raw;          // everything the server sent
  std::string status_line;  // "HTTP/1.0 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  // Every header of that name, in order.
  std::vector<std::string> headers_named(const std::string& name) const;
};

HttpReply parse_reply(const std::string& raw);

// Sends `request` as it is to host:port and reads until the server closes.
HttpReply send_raw(int port, const std::string& request, const std::string& host = "127.0.0.1",
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Reads from an open socket until the server closes it (or the time-out passes), then closes it.
HttpReply read_reply(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A well-formed GET, or a form POST with Content-Length, with an optional Cookie header.
HttpReply http_get(int port, const std::string& target, const std::string& cookie = "");
HttpReply http_post(int port, const std::string& target, const std::string& form_body,
                    const std::string& cookie = "");

// Opens a TCP connection and returns the socket (for tests that send slowly or not at all).
int connect_to(int port, const std::string& host = "127.0.0.1");

}  // namespace bracken::testing
