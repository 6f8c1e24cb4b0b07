#include "fetch/fetch.hpp"

#include <string>
#include <utility>

#include "fetch/errors.hpp"
#include "fetch/http_client.hpp"
#include "fetch/url.hpp"
#include "util/http_status.hpp"
#include "util/text.hpp"

namespace bracken::fetch {

namespace {

bool is_redirect(const HttpResponse& r) {
  bool status = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 ||
                r.status == 308;
  return status && r.location.has_value();
}

// "404 Client Error: Not Found for url: https://example.com/x"
std::string status_failure(const HttpResponse& r, const std::string& url) {
  std::string message = std::to_string(r.status) + (r.status < 500 ? " Client Error" : " Server Error");
  std::string_view reason = r.reason.empty() ? util::reason_phrase(static_cast<int>(r.status)) : std::string_view(r.reason);
  if (!reason.empty()) message.append(": ").append(reason);
  return message + " for url: " + url;
}

}  // namespace

bool _is_blocked_response(std::string_view html, long status_code) {
  if (status_code == 403) return true;
  std::string lower(html);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (auto phrase : BLOCK_PAGE_PHRASES)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

FetchResult fetch_page(std::string_view first_url) {
  std::vector<Redirect> redirects;
  return fetch_page(first_url, redirects);
}

FetchResult fetch_page(std::string_view first_url, std::vector<Redirect>& redirects) {
  std::string url(first_url);
  HttpResponse response = http_get(url, _validate_url_target(url));

  // Only the first response is tested for a block page.
  std::string text = decode_body(response.body, response.content_type);
  if (_is_blocked_response(text, response.status))
    throw FetchError(FetchError::Kind::blocked, "Site blocks automated access: " + std::to_string(response.status),
                     response.status);

  // Redirects by hand, so that every target passes the check before anything is sent to it.
  bool redirected = false;
  for (int followed = 0; followed < MAX_REDIRECTS && is_redirect(response); ++followed) {
    if (response.location->empty()) break;
    // Each hop is resolved against the URL that answered with it. A fragment is never part
    // of a request, so it is not part of the URL fetched either.
    std::string next = resolve_reference(url, *response.location);
    if (std::size_t hash = next.find('#'); hash != std::string::npos) next.resize(hash);
    CheckedTarget target = _validate_url_target(next);
    redirects.push_back({response.status, next});
    response = http_get(next, target);
    url = std::move(next);
    redirected = true;
  }

  if (response.status >= 400 && response.status <= 599)
    throw FetchError(FetchError::Kind::http_status, status_failure(response, url), response.status);
  if (redirected) text = decode_body(response.body, response.content_type);
  return extract_page(text, url);
}

}  // namespace bracken::fetch
