// One outbound GET of a web page, on libcurl: no redirects followed, no cookies, http and
// https only, bounded in size and time, and connected only to addresses that were checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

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
  std::string body;  // content coding (gzip, deflate, br) already undone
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

// For a clean stop of the program: ends every http_get in flight within about a second, and
// makes every later one fail at once, with FetchError FETCH_CANCELLED_TEXT, until
// resume_fetches(). Background imports then stop without waiting out their time-outs. Safe on
// any thread.
inline constexpr const char* FETCH_CANCELLED_TEXT = "Fetch cancelled: the program is stopping";
void cancel_fetches();
void resume_fetches();

}  // namespace bracken::fetch
