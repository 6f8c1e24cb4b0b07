// The program's one HTTP client, on libcurl: no redirects followed, no cookies, http and https
// only. http_get is one GET of a web page, bounded in size and time and connected only to
// addresses that were checked; http_request is the same client for the model hub, with the
// method, headers, body destination and time limits the caller gives. Both end at once when
// the program stops (cancel_fetches).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/url.hpp"

namespace bracken::fetch {

inline constexpr const char* USER_AGENT = "Bracken/1.0";
// Limit for connecting, and for any stretch without data once connected.
inline constexpr std::chrono::seconds WAIT_TIMEOUT{10};
// Limit for one whole request, however steadily the data comes.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{60};
// Largest body accepted, counted after content decoding.
inline constexpr std::size_t MAX_BODY_BYTES = 10 * 1024 * 1024;

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase; empty over HTTP/2
  std::optional<std::string> location;  // the Location header, when the response has one
  std::string content_type;  // empty when none was sent
  // Every header of the final answer by lower-cased name; a repeated one keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;  // content coding (gzip, deflate, br) already undone, unless not asked for

  // The value of the header `lower_case_name`, when the answer has it.
  std::optional<std::string> header(const std::string& lower_case_name) const;
};

// GETs `url`, whose host and port `target` checked, with the User-Agent USER_AGENT. The
// connection goes only to target.addresses: the name is not looked up again, so a second
// answer from the name's server cannot send the request elsewhere (DNS rebinding). Proxies
// from the environment are not used, as a proxy would look the name up itself. Certificates
// are checked against CURL_CA_BUNDLE, else SSL_CERT_FILE, when set, else libcurl's default.
// Throws TargetCheckError when libcurl refuses the URL (malformed, or a scheme other than
// http and https) or when the URL's host or port is not the one checked, and FetchError for
// every failure of the exchange, a body over MAX_BODY_BYTES included.
HttpResponse http_get(const std::string& url, const CheckedTarget& target);

// Where a streamed body goes (HttpOptions::sink). begin() sees the answer's status and headers
// before its first byte and may refuse the body; write() takes the bytes in order and may fail
// to keep them. Either refusal (false) ends the transfer with FetchError (network); the sink
// knows it refused. Called on the requesting thread only.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool begin(const HttpResponse& head) = 0;
  virtual bool write(std::string_view bytes) = 0;
};

struct HttpOptions {
  bool head = false;                 // HEAD instead of GET
  std::vector<std::string> headers;  // more request header lines, "Name: value"
  // Where the body of a 2xx answer goes, with no size limit; the bodies of other answers are
  // dropped. Without a sink the body is kept in HttpResponse::body, up to MAX_BODY_BYTES.
  BodySink* sink = nullptr;
  // Ask for every content coding libcurl can undo and undo it; false: the bytes as sent, and
  // the caller says what it accepts in `headers`.
  bool decode_content = true;
  std::chrono::seconds stall_timeout = WAIT_TIMEOUT;  // no byte for this long ends the exchange
  // Limit for the whole exchange; none: as long as the data keeps coming (a large download).
  std::optional<std::chrono::seconds> total_timeout = REQUEST_TIMEOUT;
};

// One exchange with `url` for the model hub (its endpoint is the user's choice, HF_ENDPOINT,
// and its files come from the hosts it redirects to): the name is looked up as usual and the
// environment's proxies are used, so this is never for pages, which go through http_get's
// checked target. Connecting is bounded by WAIT_TIMEOUT; certificates as for http_get. Throws
// TargetCheckError when libcurl refuses the URL, and FetchError for every failure of the
// exchange (network, tls, too_large, cancelled).
HttpResponse http_request(const std::string& url, const HttpOptions& options);

// For a clean stop of the program: ends every exchange in flight (http_get and http_request,
// model downloads included) within about a second, and
// makes every later one fail at once, with FetchError FETCH_CANCELLED_TEXT, until
// resume_fetches(). Background imports then stop without waiting out their time-outs. Safe on
// any thread.
inline constexpr const char* FETCH_CANCELLED_TEXT = "Fetch cancelled: the program is stopping";
void cancel_fetches();
void resume_fetches();

}  // namespace bracken::fetch
