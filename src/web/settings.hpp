// The settings page (name, sharing, mesh interfaces, search options, template, bookmarklet,
// reset and vacuum) and the about page.
#pragma once

#include <string>
#include <string_view>

#include "web/records.hpp"

namespace bracken::web {

// Always framed with the default frame, so a broken template cannot hide it. `message` is
// inserted as markup: only the program's fixed messages reach it. `gateway_host` is the
// request's Host (Request::gateway_host): the bookmarklet calls this instance back there, at
// localhost:8080 when it is empty or not a plain host and port.
Response handle_style_form(std::string_view message = "", std::string_view gateway_host = "");
Response handle_style_submit(const FormFields& body, std::string_view gateway_host = "");
// POST /style/reset and /style/vacuum: the action, then the settings page with a message.
Response handle_template_reset(std::string_view gateway_host = "");
Response handle_vacuum(std::string_view gateway_host = "");
Response handle_about();

// The embedding model's state as one paragraph (settings and reindex pages): not loaded,
// downloading with the bytes so far ("downloading 12 of 34 MB"), loading, ready, or failed with the reason and when it is
// tried again.
std::string model_status_paragraph();

}  // namespace bracken::web
