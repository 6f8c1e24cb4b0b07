// The pure half of the HTTP/1.0 front end: decoding request targets, form fields and cookies,
// writing response records and the server's own error responses, and shaping access-log lines.
// Nothing here touches a socket; server.hpp does the connection handling.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/records.hpp"

namespace bracken::http {

inline constexpr std::size_t MAX_BODY_SIZE = 16777216;
inline constexpr std::string_view SERVER_NAME = "Bracken";
// The most fields one query string or form body may carry (each kept name=value pair counts),
// and the most cookies one Cookie header may carry. Beyond it the request is refused (413).
inline constexpr std::size_t MAX_FIELDS = 10000;

// A query string, form body or Cookie header with more than MAX_FIELDS fields. The message is
// the reason phrase of the 413 answer.
class TooManyFields : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request target cut into the still percent-encoded path and the raw query string.
struct Target {
  std::string path;
  std::string query;
};

// Drops the fragment, takes the query after the first "?", removes an authority ("//host" or
// "scheme://host") and any ";params" of the last path segment. Nothing is percent-decoded.
Target split_target(std::string_view target);

// Decodes a query string or a urlencoded body: pieces split at "&", pieces without "=" or with
// an empty value dropped, "+" read as a blank, %XX escapes read as UTF-8 (invalid -> U+FFFD).
// Throws TooManyFields ("Too many form fields") past MAX_FIELDS kept pieces, without decoding
// the rest.
http::FormFields form_decode(std::string_view text);

// Cookie header -> name/value map: pieces split at ";" and trimmed, pieces without "=" ignored,
// the last of a repeated name wins, values taken as they are. Throws TooManyFields ("Too many
// cookies") past MAX_FIELDS pieces with "=".
std::map<std::string, std::string> parse_cookies(std::string_view header);

// `message` made safe for a status line: CR, LF and other control characters become blanks,
// characters beyond ISO-8859-1 become "?"; the result is ISO-8859-1 bytes.
std::string sanitize_reason(std::string_view message);

// An HTTP date (RFC 7231 IMF-fixdate, always GMT): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t when);

// The bytes of a whole response for `response`: status line, Server, Date, the fixed
// Content-Type and security headers, then the record's headers in order, then the body.
// Throws std::invalid_argument for a header that would break the header block (CR, LF, NUL).
std::string serialize_response(const http::Response& response, std::string_view date);

// The bytes of one of the server's own error responses (status line with `message` as its
// reason phrase, Connection: close, a short HTML page with a Content-Length).
std::string server_error_response(int status, std::string_view message, std::string_view date);

// How a request line, method or version is quoted inside the server's error messages:
// `raw` read as ISO-8859-1, between quotes, with quotes, backslashes and unprintable
// characters escaped ("Bad request syntax ('GET')").
std::string quote_for_message(std::string_view raw);

// Every "/bookmark?" followed by a run of non-blank characters becomes "/bookmark?[redacted]",
// so the bookmarklet's URL and token never reach the console.
std::string redact_log_message(std::string_view message);

// The full console line for a log message: "[Gateway] " + the redacted message, with control
// characters shown as \xNN so that a line stays one line and cannot drive the terminal.
std::string format_log_line(std::string_view message);

// Whether a request with this Host header may be served by a listener bound to `bind_host`.
// A loopback listener (127.0.0.0/8, ::1, "localhost") only answers requests that name
// localhost, 127.0.0.1 or [::1] (any port), or carry no Host header at all: this keeps
// pages on other sites from reaching it through DNS rebinding. Other listeners take any Host.
bool host_allowed(std::string_view bind_host, const std::optional<std::string>& host_header);

// Whether `bind_host` is a loopback address or "localhost".
bool is_loopback_bind(std::string_view bind_host);

}  // namespace bracken::http
