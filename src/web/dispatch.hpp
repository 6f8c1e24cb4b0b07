// The single entry of the web interface: fixes the request's CSRF token, checks it on every
// POST, and routes by method and path to one handler through the route table.
#pragma once

#include <optional>
#include <string_view>

#include "http/dispatch_pool.hpp"
#include "store/sqlite.hpp"
#include "web/records.hpp"
#include "web/respond.hpp"

namespace bracken::web {

// Fixes the request's CSRF token, routes it, and adds the cookie and security headers.
Response dispatch_request(const Request& request);
// The lane the request is dispatched on (the server's and the mesh gate's LaneFn): slow for the
// routes that may wait on the network or on long local work, quick for every other request,
// unknown paths included.
http::Lane request_lane(const Request& request);
// Routes one request to its handler (CSRF check first for every POST).
Response _dispatch_inner(const Request& request);

// The answer to a request whose change could not be written because the disk is full (from any
// handler): status 507 with a page that says so, and a console line naming the request and
// `detail`, the system's own words (SQLite's message, or the file and errno text of a write
// outside the database).
Response _disk_full_page(const Request& request, std::string_view detail);

// "/edit/{id}" and friends: the whole rest must be a decimal integer, optionally signed.
std::optional<long long> extract_id(std::string_view rest);

}  // namespace bracken::web
