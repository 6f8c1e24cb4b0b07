/*
 * Turns a decoded request into a finished response. dispatch_request first settles this thread's
 * CSRF token, _dispatch_inner then checks it on POST, walks the route table and calls the first
 * matching handler, and dispatch_request adds the cookie and the protective headers on the way
 * out. The token has to be set before the rest runs, because the check and the form field both
 * read it from thread-local state. The helpers further down build the HTML, JSON, text, redirect
 * and paging output that handlers return.
 */
#include "handlers/dispatch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <span>
#include <vector>

#include "handlers/add.hpp"
#include "handlers/pages.hpp"
#include "handlers/search.hpp"
#include "handlers/settings.hpp"
#include "handlers/share.hpp"
#include "templates/templates.hpp"
#include "util/text.hpp"

namespace bracken::handlers {

namespace {

// The CSRF token of the request being served, one per thread: the HTTP listener and the mesh
// stack's request threads may dispatch at the same time. Set at the start of every request.
thread_local std::string _request_local_csrf_token;

// Inline script and style are allowed and images may come from any host, but other resources must
// come from this origin, so markup that loads a script or font from elsewhere is blocked by the
// browser.
constexpr std::string_view HTML_CSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src * data:; frame-ancestors 'none'; form-action 'self'; base-uri 'self'";

// What a route hands its handler: the request and the path parameter, if the route has one.
struct RouteArgs {
  // Keeps a reference, not a copy: a handler must not hold on to the arguments after the request
  // is gone.
  explicit RouteArgs(const Request& r) : request(r) {}
  const Request& request;
  long long id = 0;
  std::string name;
};

enum class Param { none, id, name };

// One row of the route table. With a parameter, `path` is the prefix before it. A handler
// that is not built yet is null, and its route answers 404 until it is.
struct Route {
  // Both views point at string literals in the table, so they stay valid for the life of the
  // process.
  std::string_view method;
  std::string_view path;
  Param param;
  // A plain function pointer, so the lambdas in the table cannot capture anything; all they need
  // has to come through RouteArgs.
  Response (*handler)(const RouteArgs&);
};

// Paths compare exactly and case-sensitively; a trailing "/" makes a different path.
const std::vector<Route>& route_table() {
  // Built on the first call and only read afterwards, which lets several request threads share it
  // without a lock.
  static const std::vector<Route> routes = {
      // GET
      {"GET", "/", Param::none, [](const RouteArgs& a) { return handle_search(a.request.query); }},
      {"GET", "/add", Param::none,
       [](const RouteArgs& a) {
         // Any type other than "subscribe", a missing one included, becomes "index", so the
         // handler sees just these two values.
         return handle_add_form("", a.request.query.first("type") == "subscribe" ? "subscribe" : "index");
       }},
      {"GET", "/pages", Param::none, [](const RouteArgs& a) { return handle_pages(a.request.query); }},
      {"GET", "/edit/", Param::id, [](const RouteArgs& a) { return handle_edit_form(a.id); }},
      {"GET", "/delete/", Param::id, [](const RouteArgs& a) { return handle_delete_confirm(a.id); }},
      {"GET", "/bookmark", Param::none, [](const RouteArgs& a) { return handle_bookmark(a.request.query); }},
      {"GET", "/style", Param::none, [](const RouteArgs& a) { return handle_style_form("", a.request.gateway_host); }},
      {"GET", "/share/preview", Param::none, [](const RouteArgs&) { return handle_share_preview(); }},
      {"GET", "/about", Param::none, [](const RouteArgs&) { return handle_about(); }},
      {"GET", "/export", Param::none, [](const RouteArgs& a) { return handle_export(a.request.query); }},
      {"GET", "/import", Param::none, [](const RouteArgs&) { return handle_import_form(); }},
      {"GET", "/tags", Param::none, [](const RouteArgs&) { return handle_tags(); }},
      {"GET", "/tags/", Param::name, [](const RouteArgs& a) { return handle_tag_browse(a.name, a.request.query); }},
      {"GET", "/reindex", Param::none, nullptr},                // handle_reindex_form
      // The front end always names a host; records from the mesh gate come without one.
      {"GET", "/api/sites", Param::none,
       [](const RouteArgs& a) {
         return handle_api_sites(a.request.query, a.request.gateway_host.empty() ? Via::mesh : Via::http);
       }},
      {"GET", "/subscriptions", Param::none, nullptr},          // handle_subscriptions
      {"GET", "/subscriptions/browse/", Param::id, nullptr},    // handle_subscription_browse
      // POST, after a passed CSRF check
      {"POST", "/add", Param::none, [](const RouteArgs& a) { return handle_add_submit(a.request.body); }},
      {"POST", "/pages/bulk", Param::none, [](const RouteArgs& a) { return handle_bulk_action(a.request.body); }},
      {"POST", "/add/manual", Param::none, [](const RouteArgs& a) { return handle_add_manual_submit(a.request.body); }},
      {"POST", "/edit/", Param::id, [](const RouteArgs& a) { return handle_edit_submit(a.id, a.request.body); }},
      {"POST", "/delete/", Param::id, [](const RouteArgs& a) { return handle_delete(a.id); }},
      {"POST", "/style", Param::none, [](const RouteArgs& a) { return handle_style_submit(a.request.body, a.request.gateway_host); }},
      {"POST", "/style/reset", Param::none, [](const RouteArgs& a) { return handle_template_reset(a.request.gateway_host); }},
      {"POST", "/style/vacuum", Param::none, [](const RouteArgs& a) { return handle_vacuum(a.request.gateway_host); }},
      {"POST", "/import", Param::none, [](const RouteArgs& a) { return handle_import_submit(a.request.body); }},
      {"POST", "/reindex", Param::none, nullptr},               // handle_reindex_submit
      {"POST", "/subscriptions/add", Param::none, nullptr},     // handle_subscription_add
      {"POST", "/subscriptions/pick", Param::none, nullptr},    // handle_subscription_pick
      {"POST", "/subscriptions/sync/", Param::id, nullptr},     // handle_subscription_sync
      {"POST", "/subscriptions/autosync/", Param::id, nullptr}, // handle_subscription_autosync
      {"POST", "/subscriptions/delete/", Param::id, nullptr},   // handle_subscription_delete
      {"POST", "/subscriptions/syncall", Param::none, nullptr}, // handle_subscription_syncall
  };
  return routes;
}

}  // namespace

// The reference is to the calling thread's own token, which the next request on that thread
// overwrites; copy it to keep it longer.
const std::string& _get_csrf_token() { return _request_local_csrf_token; }

std::string _csrf_field() {
  // The token comes from a cookie, which any local service may have set: escape it like any
  // other value from the request.
  return fmt::format(R"(<input type="hidden" name="_csrf" value="{}">)", templates::esc(_request_local_csrf_token));
}

bool _check_csrf(const FormFields& body) {
  const std::string submitted = body.first("_csrf");
  const std::string& expected = _request_local_csrf_token;
  // Two empty strings would compare equal, so a missing field or an unset token has to be refused
  // before the comparison.
  if (submitted.empty() || expected.empty()) return false;
  // Constant time, so the duration does not tell how many leading characters of a guess were
  // right.
  return util::constant_time_equal(submitted, expected);
}

std::optional<long long> extract_id(std::string_view rest) {
  // Only digits with an optional sign: no blanks, since the path is never decoded.
  std::string_view digits = rest;
  // One sign at most: "+7" and "-7" pass, while "+" alone leaves no digits and "--7" leaves a
  // non-digit, and both are refused.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // Parses the text with its sign, so a handler can receive a negative id and must cope with one
  // that matches no row.
  return util::parse_integer(rest);
}

Response _dispatch_inner(const Request& request) {
  // Runs before routing, so a POST to an unknown path without a valid token gets 403, not 404.
  if (request.method == "POST" && !_check_csrf(request.body))
    return _respond("<h1>403 Forbidden</h1><p>Invalid or missing CSRF token.</p>", 403);

  const std::string_view path = request.path;
  // The first row that fits decides. A method without rows, such as PUT, falls through to 404.
  for (const Route& route : route_table()) {
    if (route.method != request.method) continue;
    if (route.param == Param::none) {
      if (path != route.path) continue;
      if (!route.handler) return _error(404);
      return route.handler(RouteArgs{request});
    }
    if (!path.starts_with(route.path)) continue;
    const std::string_view rest = path.substr(route.path.size());
    RouteArgs args{request};
    if (route.param == Param::id) {
      auto id = extract_id(rest);
      // A bad id ends the search at once. It is also checked before the null handler:
      // "/subscriptions/browse/x" gives 400, "/subscriptions/browse/7" gives 404.
      if (!id) return _error(400);
      args.id = *id;
    } else {
      // A "+" stays a "+", and a decoded "/" is part of the name.
      args.name = util::percent_decode(rest, false);
      // "/tags/" with nothing after it ends here; the tag index is the separate path "/tags".
      if (args.name.empty()) return _error(400);
    }
    if (!route.handler) return _error(404);
    return route.handler(args);
  }
  return _error(404);
}

Response dispatch_request(const Request& request) {
  auto cookie = request.cookies.find("_csrf");
  if (cookie != request.cookies.end() && !cookie->second.empty()) {
    _request_local_csrf_token = cookie->second;
  } else {
    // A client without the cookie gets a fresh token, which a form it submits now cannot contain;
    // it has to load a page first.
    _request_local_csrf_token = util::random_hex(32);
  }

  Response response = _dispatch_inner(request);
  // Sent with every response, errors included, so the cookie and the token in the page's forms
  // agree. HttpOnly hides it from page scripts, which must take the token from the form field.
  response.headers.set("Set-Cookie",
                       fmt::format("_csrf={}; SameSite=Strict; HttpOnly; Path=/", _request_local_csrf_token));
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("X-Content-Type-Options", "nosniff");
  // An empty content type counts as HTML, so a handler that leaves it unset still gets the policy.
  const std::string_view type =
      response.content_type.empty() ? HTML_CONTENT_TYPE : std::string_view(response.content_type);
  if (type.starts_with("text/html")) response.headers.set("Content-Security-Policy", std::string(HTML_CSP));
  return response;
}

// body_html goes in as markup, so callers escape any values in it beforehand.
Response _respond(std::string_view body_html, int status, bool use_default) {
  Response r;
  r.status = status;
  r.content_type = HTML_CONTENT_TYPE;
  r.body = templates::wrap_page(body_html, use_default);
  return r;
}

Response _redirect(std::string_view location) {
  Response r;
  r.status = 302;
  r.content_type = HTML_CONTENT_TYPE;
  // A browser reads "//host/x" as a link to another host, so that form, like a full URL or a
  // relative path, is replaced by "/".
  const bool local = location.starts_with("/") && !location.starts_with("//");
  r.headers.set("Location", local ? std::string(location) : "/");
  return r;
}

// Output is pure ASCII with two-space indents and keys in insertion order. Invalid UTF-8 becomes a
// replacement character; the library's default would throw.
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

// A missing, unreadable, zero or negative number gives 1. There is no upper limit, so callers must
// handle a page past the end themselves.
long long _paginate(const FormFields& query, std::string_view key) {
  auto page = util::parse_integer(query.first(key));
  return page && *page > 1 ? *page : 1;
}

// base_url is put into the links as it stands, so the caller escapes it; per_page must be above
// zero because it divides.
std::string _page_nav(long long page, long long total, std::string_view base_url, long long per_page) {
  if (total <= per_page) return "";
  // Rounds up: 45 results at 20 per page give (45 + 19) / 20 = 3 pages.
  const long long pages = (total + per_page - 1) / per_page;
  // "/?q=x" continues as "/?q=x&p=2", "/pages" as "/pages?p=2".
  const char sep = base_url.find('?') != std::string_view::npos ? '&' : '?';
  std::vector<std::string> parts;
  if (page > 1) parts.push_back(fmt::format(R"(<a href="{}{}p={}">&laquo; prev</a>)", base_url, sep, page - 1));
  parts.push_back(fmt::format("page {} of {}", page, pages));
  if (page < pages) parts.push_back(fmt::format(R"(<a href="{}{}p={}">next &raquo;</a>)", base_url, sep, page + 1));
  return fmt::format(R"(<p class="pagination">{}</p>)", fmt::join(parts, " | "));
}

}  // namespace bracken::handlers
