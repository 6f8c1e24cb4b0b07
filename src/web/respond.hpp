// What every page handler builds its answer with: the response builders, pagination, and the
// CSRF token of the request being served (fixed by the dispatcher before any handler runs).
// Handlers depend on this module, never on the dispatcher, which depends on them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "web/records.hpp"

namespace bracken::web {

inline constexpr int PER_PAGE = 10;         // results per page of the search
inline constexpr int BROWSE_PER_PAGE = 50;  // entries per page of the page and tag lists

// The CSRF token of the request this thread is serving (empty when it never dispatched).
const std::string& _get_csrf_token();
// Sets this thread's token; the dispatcher calls it at the start of every request.
void _set_csrf_token(std::string token);
// The hidden form field carrying the current token; every POST form holds it.
std::string _csrf_field();
// Whether the form carries this thread's token (constant-time comparison).
bool _check_csrf(const FormFields& body);

Response _respond(std::string_view body_html, int status = 200, bool use_default = false);
Response _redirect(std::string_view location);
Response _json_response(const nlohmann::ordered_json& data, int status = 200, Headers headers = {});
Response _text_response(std::string text, int status = 200, Headers headers = {});
Response _error(int status);

// JSON text as every JSON response writes it: indent 2, members in order, non-ASCII as
// lower-case \u escapes (surrogate pairs beyond the BMP), "[]"/"{}" when empty, no final LF.
std::string json_text(const nlohmann::ordered_json& data);

// The page number in query field `key`: absent, not an integer or below 1 gives 1.
long long _paginate(const FormFields& query, std::string_view key = "p");
// "« prev | page N of M | next »" markup; empty when everything fits one page.
// `base_url` is inserted unchanged: callers pass it already escaped.
std::string _page_nav(long long page, long long total, std::string_view base_url,
                      long long per_page = PER_PAGE);

}  // namespace bracken::web
