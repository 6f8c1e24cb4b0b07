#include "web/respond.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "web/templates.hpp"
#include "util/text.hpp"

namespace bracken::web {

namespace {

// The CSRF token of the request being served, one per thread: the HTTP listener and the mesh
// stack's request threads may dispatch at the same time. Set at the start of every request.
thread_local std::string _request_local_csrf_token;

}  // namespace

const std::string& _get_csrf_token() { return _request_local_csrf_token; }

void _set_csrf_token(std::string token) { _request_local_csrf_token = std::move(token); }

std::string _csrf_field() {
  // The token comes from a cookie, which any local service may have set: escape it like any
  // other value from the request.
  return fmt::format(R"(<input type="hidden" name="_csrf" value="{}">)", web::esc(_request_local_csrf_token));
}

bool _check_csrf(const FormFields& body) {
  const std::string submitted = body.first("_csrf");
  const std::string& expected = _request_local_csrf_token;
  if (submitted.empty() || expected.empty()) return false;
  return util::constant_time_equal(submitted, expected);
}

Response _respond(std::string_view body_html, int status, bool use_default) {
  Response r;
  r.status = status;
  r.content_type = HTML_CONTENT_TYPE;
  r.body = web::wrap_page(body_html, use_default);
  return r;
}

Response _redirect(std::string_view location) {
  Response r;
  r.status = 302;
  r.content_type = HTML_CONTENT_TYPE;
  const bool local = location.starts_with("/") && !location.starts_with("//");
  r.headers.set("Location", local ? std::string(location) : "/");
  return r;
}

std::string json_text(const nlohmann::ordered_json& data) {
  return data.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

Response _json_response(const nlohmann::ordered_json& data, int status, Headers headers) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = json_text(data);
  r.headers = std::move(headers);
  return r;
}

Response _text_response(std::string text, int status, Headers headers) {
  Response r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(text);
  r.headers = std::move(headers);
  return r;
}

Response _error(int status) { return _respond(fmt::format("<h1>{}</h1>", status), status); }

long long _paginate(const FormFields& query, std::string_view key) {
  auto page = util::parse_integer(query.first(key));
  return page && *page > 1 ? *page : 1;
}

std::string _page_nav(long long page, long long total, std::string_view base_url, long long per_page) {
  if (total <= per_page) return "";
  const long long pages = (total + per_page - 1) / per_page;
  const char sep = base_url.find('?') != std::string_view::npos ? '&' : '?';
  std::vector<std::string> parts;
  if (page > 1) parts.push_back(fmt::format(R"(<a href="{}{}p={}">&laquo; prev</a>)", base_url, sep, page - 1));
  parts.push_back(fmt::format("page {} of {}", page, pages));
  if (page < pages) parts.push_back(fmt::format(R"(<a href="{}{}p={}">next &raquo;</a>)", base_url, sep, page + 1));
  return fmt::format(R"(<p class="pagination">{}</p>)", fmt::join(parts, " | "));
}

}  // namespace bracken::web
