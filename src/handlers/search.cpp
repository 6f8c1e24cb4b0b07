#include "handlers/search.hpp"

#include "handlers/dispatch.hpp"

namespace bracken::handlers {

// Not built yet.
std::string _sanitize_fts_query(std::string_view) { return "\"\""; }
Response handle_search(const FormFields&) { return _error(404); }

}  // namespace bracken::handlers
