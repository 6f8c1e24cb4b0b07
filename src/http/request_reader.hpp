// Reading one request from the bytes of a connection as they arrive: the request line, the
// header lines (each one "name: value"; a folded line, a line without a colon, a blank in a
// name and two Content-Length values that disagree are refused with 400), the body cut at
// Content-Length, and the decoding of it all into a http::Request. Pure: the caller
// receives the bytes, and sends the answer to a failed request. Feeding the same bytes in any
// number of pieces gives the same result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/records.hpp"

namespace bracken::http {

// The longest request line or header line, line end included.
inline constexpr std::size_t MAX_LINE_LENGTH = 65536;
// The most header lines of one request.
inline constexpr int MAX_HEADERS = 100;

class RequestReader {
 public:
  // Reading: more bytes are needed. Complete: request() is ready. Failed: failure() is the
  // server error response to send. Closed: the client ended its side, or sent an empty request
  // line, before a request; there is nothing to answer.
  enum class State { Reading, Complete, Failed, Closed };
  struct Failure {
    int status = 0;
    std::string message;
  };

  // `bind_host` decides which Host headers are allowed (host_allowed); `port` makes
  // gateway_host for a request without a Host header.
  RequestReader(std::string bind_host, int port);

  // Room for up to `want` more bytes at the end of the input, for the caller to write into;
  // commit(n) must follow, before any other call, and keeps the first n of them.
  char* prepare(std::size_t want);
  void commit(std::size_t n);
  void append(std::string_view bytes);
  // The client has ended its side: no more bytes will come.
  void end_of_input();

  // Reads as far as the input allows; once the state is not Reading, it no longer changes.
  State parse();

  State state() const { return state_; }
  // While reading the body: how many of its bytes are still to come (0 otherwise).
  std::size_t body_missing() const;
  // The request line as received, read as ISO-8859-1, without its line end (for the log);
  // empty until a whole line came.
  const std::string& request_line() const { return requestline_; }
  // The decoded request (Complete only).
  const http::Request& request() const { return request_; }
  http::Request take_request() { return std::move(request_); }
  const Failure& failure() const { return failure_; }
  // Whether the client sent more than the request took (known once Complete).
  bool unread_input() const { return unread_input_; }
  // The header lines kept so far: lower-case name, trimmed value, in order.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  enum class Phase { RequestLine, Headers, Body, Done };
  enum class LineStatus { Line, TooLong, NeedMore, Closed };

  LineStatus take_line(std::string& line);
  std::optional<std::string> header(std::string_view name) const;
  void fail(int status, std::string message);
  void request_line_complete(const std::string& line);
  void head_complete();
  void body_complete();

  std::string bind_host_;
  int port_;
  State state_ = State::Reading;
  Phase phase_ = Phase::RequestLine;

  std::string in_;         // received and not yet dropped
  std::size_t pos_ = 0;    // start of what is not yet taken from in_
  std::size_t scan_ = 0;   // where the search for the next line end resumes
  std::size_t prepared_ = 0;  // the input's size before prepare()
  bool eof_ = false;
  bool unread_input_ = false;

  std::string requestline_;
  std::string method_;
  std::string target_;  // as UTF-8
  std::vector<std::pair<std::string, std::string>> headers_;
  int header_lines_ = 0;
  std::size_t body_length_ = 0;
  std::optional<std::string> boundary_;  // of a multipart/form-data body
  http::Request request_;
  Failure failure_;
};

}  // namespace bracken::http
