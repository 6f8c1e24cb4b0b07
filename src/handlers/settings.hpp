// The settings page (name, sharing, mesh interfaces, search options, template, bookmarklet,
// reset and vacuum) and the about page.
#pragma once

#include <string_view>

#include "handlers/records.hpp"

namespace bracken::handlers {

// Always framed with the default frame, so a broken template cannot hide it. `message` is
// inserted as markup: only the program's fixed messages reach it.
Response handle_style_form(std::string_view message = "");
Response handle_style_submit(const FormFields& body);
// POST /style/reset and /style/vacuum: the action, then the settings page with a message.
Response handle_template_reset();
Response handle_vacuum();
Response handle_about();

}  // namespace bracken::handlers
