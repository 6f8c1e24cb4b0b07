#include "web/dispatch.hpp"

#include <fmt/format.h>

#include <span>
#include <system_error>
#include <vector>

#include "web/add.hpp"
#include "web/archive.hpp"
#include "web/import.hpp"
#include "web/pages.hpp"
#include "web/read.hpp"
#include "web/reindex.hpp"
#include "web/search.hpp"
#include "web/settings.hpp"
#include "web/share.hpp"
#include "web/subscriptions.hpp"
#include "util/console.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace bracken::web {

namespace {

constexpr std::string_view HTML_CSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src * data:; frame-ancestors 'none'; form-action 'self'; base-uri 'self'";

// What a route hands its handler: the request and the path parameter, if the route has one.
struct RouteArgs {
  explicit RouteArgs(const Request& r) : request(r) {}
  const Request& request;
  long long id = 0;
  std::string name;
};

enum class Param { none, id, name };

// Whether a route's handler may wait on the network (a page fetch, the model download when it
// embeds) or on long local work: such routes are dispatched on
// the slow lane, so that they can never take every thread the quick pages need.
enum class Wait { quick, may_block };

// One row of the route table. With a parameter, `path` is the prefix before it. A handler
// that is not built yet is null, and its route answers 404 until it is.
struct Route {
  std::string_view method;
  std::string_view path;
  Param param;
  Response (*handler)(const RouteArgs&);
  Wait wait = Wait::quick;
};

// Paths compare exactly and case-sensitively; a trailing "/" makes a different path.
const std::vector<Route>& route_table() {
  static const std::vector<Route> routes = {
      // GET
      {"GET", "/", Param::none, [](const RouteArgs& a) { return handle_search(a.request.query); }},
      {"GET", "/add", Param::none,
       [](const RouteArgs& a) {
         return handle_add_form("", a.request.query.first("type") == "subscribe" ? "subscribe" : "index");
       }},
      {"GET", "/pages", Param::none, [](const RouteArgs& a) { return handle_pages(a.request.query); }},
      {"GET", "/edit/", Param::id, [](const RouteArgs& a) { return handle_edit_form(a.id); }},
      {"GET", "/delete/", Param::id, [](const RouteArgs& a) { return handle_delete_confirm(a.id); }},
      {"GET", "/read/", Param::id, [](const RouteArgs& a) { return handle_read(a.id, a.request.query); }},
      {"GET", "/bookmark", Param::none, [](const RouteArgs& a) { return handle_bookmark(a.request.query); }, Wait::may_block},
      {"GET", "/style", Param::none, [](const RouteArgs& a) { return handle_style_form("", a.request.gateway_host); }},
      {"GET", "/share/preview", Param::none, [](const RouteArgs&) { return handle_share_preview(); }},
      {"GET", "/about", Param::none, [](const RouteArgs&) { return handle_about(); }},
      {"GET", "/export", Param::none, [](const RouteArgs& a) { return handle_export(a.request.query); }},
      {"GET", "/export/archive", Param::none, [](const RouteArgs&) { return handle_archive_export(); }},
      {"GET", "/archive/exporting/", Param::id,
       [](const RouteArgs& a) { return handle_archive_exporting(a.id, a.request); }},
      {"GET", "/archive/download/", Param::id, [](const RouteArgs& a) { return handle_archive_download(a.id, a.request); }},
      {"GET", "/archive/restoring/", Param::id,
       [](const RouteArgs& a) { return handle_archive_restoring(a.id, a.request); }},
      {"GET", "/export/bookmarks", Param::none, [](const RouteArgs&) { return handle_bookmarks_export(); }},
      {"GET", "/import", Param::none, [](const RouteArgs& a) { return handle_import_status(a.request.query); }},
      {"GET", "/tags", Param::none, [](const RouteArgs&) { return handle_tags(); }},
      {"GET", "/tags/", Param::name, [](const RouteArgs& a) { return handle_tag_browse(a.name, a.request.query); }},
      {"GET", "/reindex", Param::none, [](const RouteArgs&) { return handle_reindex_form(); }},
      // The front end always names a host; records from the mesh gate come without one.
      {"GET", "/api/sites", Param::none,
       [](const RouteArgs& a) {
         return handle_api_sites(a.request.query, a.request.gateway_host.empty() ? Via::mesh : Via::http);
       }},
      {"GET", "/api/name", Param::none,
       [](const RouteArgs& a) { return handle_api_name(a.request.gateway_host.empty() ? Via::mesh : Via::http); }},
      {"GET", "/subscriptions", Param::none, [](const RouteArgs&) { return handle_subscriptions(); }},
      {"GET", "/subscriptions/browse/", Param::id, [](const RouteArgs& a) { return handle_subscription_browse(a.id); }},
      {"GET", "/subscriptions/subscribing/", Param::id,
       [](const RouteArgs& a) { return handle_subscription_subscribing(a.id); }},
      {"GET", "/subscriptions/importing/", Param::id,
       [](const RouteArgs& a) { return handle_subscription_importing(a.id); }},
      // POST, after a passed CSRF check
      {"POST", "/add", Param::none, [](const RouteArgs& a) { return handle_add_submit(a.request.body); }, Wait::may_block},
      {"POST", "/pages/bulk", Param::none, [](const RouteArgs& a) { return handle_bulk_action(a.request.body); }},
      {"POST", "/add/manual", Param::none, [](const RouteArgs& a) { return handle_add_manual_submit(a.request.body); }, Wait::may_block},
      {"POST", "/edit/", Param::id, [](const RouteArgs& a) { return handle_edit_submit(a.id, a.request.body); }},
      {"POST", "/delete/", Param::id, [](const RouteArgs& a) { return handle_delete(a.id); }},
      {"POST", "/health/check-all", Param::none, [](const RouteArgs&) { return handle_check_all(); }},
      {"POST", "/health/check/", Param::id, [](const RouteArgs& a) { return handle_check_page(a.id); }},
      {"POST", "/health/move/", Param::id, [](const RouteArgs& a) { return handle_take_new_url(a.id); }},
      {"POST", "/style", Param::none, [](const RouteArgs& a) { return handle_style_submit(a.request.body, a.request.gateway_host); }},
      {"POST", "/style/reset", Param::none, [](const RouteArgs& a) { return handle_template_reset(a.request.gateway_host); }},
      {"POST", "/style/vacuum", Param::none, [](const RouteArgs& a) { return handle_vacuum(a.request.gateway_host); }, Wait::may_block},
      {"POST", "/import", Param::none, [](const RouteArgs& a) { return handle_import_submit(a.request.body); }, Wait::may_block},
      {"POST", "/reindex", Param::none, [](const RouteArgs& a) { return handle_reindex_submit(a.request.body); }},
      {"POST", "/import/upload", Param::none, [](const RouteArgs& a) { return handle_import_upload(a.request); }, Wait::may_block},
      {"POST", "/import/retry/", Param::id, [](const RouteArgs& a) { return handle_import_retry(a.id); }},
      {"POST", "/restore", Param::none, [](const RouteArgs& a) { return handle_archive_restore(a.request); }, Wait::may_block},
      {"POST", "/subscriptions/add", Param::none, [](const RouteArgs& a) { return handle_subscription_add(a.request.body); }},
      {"POST", "/subscriptions/pick", Param::none, [](const RouteArgs& a) { return handle_subscription_pick(a.request.body); }},
      {"POST", "/subscriptions/sync/", Param::id, [](const RouteArgs& a) { return handle_subscription_sync(a.id); }},
      {"POST", "/subscriptions/autosync/", Param::id, [](const RouteArgs& a) { return handle_subscription_autosync(a.id); }},
      {"POST", "/subscriptions/delete/", Param::id, [](const RouteArgs& a) { return handle_subscription_delete(a.id); }},
      {"POST", "/subscriptions/syncall", Param::none, [](const RouteArgs&) { return handle_subscription_syncall(); }},
  };
  return routes;
}

// The row that takes (method, path), if any: by the exact path, or by its prefix for a row with
// a parameter (whether the parameter is valid is the caller's business).
const Route* find_route(std::string_view method, std::string_view path) {
  for (const Route& route : route_table()) {
    if (route.method != method) continue;
    if (route.param == Param::none ? path == route.path : path.starts_with(route.path)) return &route;
  }
  return nullptr;
}

}  // namespace

http::Lane request_lane(const Request& request) {
  const Route* route = find_route(request.method, request.path);
  return route && route->wait == Wait::may_block ? http::Lane::slow : http::Lane::quick;
}

Response _disk_full_page(const Request& request, std::string_view detail) {
  util::say(fmt::format("Disk full: {} {} was not saved ({})", request.method, request.path, detail));
  return _respond(
      "<h1>disk full</h1><p>Not saved: there is no space left on the disk that holds Bracken's data. "
      "Everything saved before is still there and can be searched. Free some space on the disk and try "
      "again.</p><p><a href=\"/\">back</a></p>",
      507);
}

std::optional<long long> extract_id(std::string_view rest) {
  // Only digits with an optional sign: no blanks, since the path is never decoded.
  std::string_view digits = rest;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return util::parse_integer(rest);
}

Response _dispatch_inner(const Request& request) {
  if (request.method == "POST" && !_check_csrf(request.body))
    return _respond("<h1>403 Forbidden</h1><p>Invalid or missing CSRF token.</p>", 403);

  const std::string_view path = request.path;
  const Route* route = find_route(request.method, path);
  if (!route || !route->handler) return _error(404);
  if (route->param == Param::none) return route->handler(RouteArgs{request});
  const std::string_view rest = path.substr(route->path.size());
  RouteArgs args{request};
  if (route->param == Param::id) {
    auto id = extract_id(rest);
    if (!id) return _error(400);
    args.id = *id;
  } else {
    // A "+" stays a "+", and a decoded "/" is part of the name.
    args.name = util::percent_decode(rest, false);
    if (args.name.empty()) return _error(400);
  }
  return route->handler(args);
}

Response dispatch_request(const Request& request) {
  auto cookie = request.cookies.find("_csrf");
  if (cookie != request.cookies.end() && !cookie->second.empty()) {
    _set_csrf_token(cookie->second);
  } else {
    _set_csrf_token(util::random_hex(32));
  }

  Response response;
  try {
    response = _dispatch_inner(request);
  } catch (const store::DiskFullError& e) {
    response = _disk_full_page(request, e.sqlite_message());
  } catch (const std::system_error& e) {
    // A file written outside the database (the Reticulum configuration, the model cache, a
    // spooled export) that found no room: the same page as for the database, not a gateway error.
    if (!util::is_disk_full(e.code())) throw;
    response = _disk_full_page(request, e.what());
  }
  response.headers.set("Set-Cookie",
                       fmt::format("_csrf={}; SameSite=Strict; HttpOnly; Path=/", _get_csrf_token()));
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("X-Content-Type-Options", "nosniff");
  const std::string_view type =
      response.content_type.empty() ? HTML_CONTENT_TYPE : std::string_view(response.content_type);
  if (type.starts_with("text/html")) response.headers.set("Content-Security-Policy", std::string(HTML_CSP));
  return response;
}

}  // namespace bracken::web
