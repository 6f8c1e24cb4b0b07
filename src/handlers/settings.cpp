#include "handlers/settings.hpp"

#include "handlers/dispatch.hpp"

namespace bracken::handlers {

// Not built yet: every page of this module answers 404.
Response handle_style_form(std::string_view) { return _error(404); }
Response handle_style_submit(const FormFields&) { return _error(404); }
Response handle_template_reset() { return _error(404); }
Response handle_vacuum() { return _error(404); }
Response handle_about() { return _error(404); }

}  // namespace bracken::handlers
