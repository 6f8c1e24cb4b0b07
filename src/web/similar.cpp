#include "web/similar.hpp"

#include <fmt/format.h>

#include <string>

#include "util/links.hpp"
#include "web/templates.hpp"

namespace bracken::web {

namespace {

// The original address; pages kept from before URLs were checked may hold any scheme, and only
// http and https become links.
std::string address(const std::string& url) {
  if (!util::is_http_url(url)) return esc(url);
  return fmt::format(R"(<a href="{0}" rel="noreferrer noopener">{0}</a>)", esc(url));
}

}  // namespace

std::string similar_pages_fragment(std::int64_t page_id, library::Audience audience) {
  const auto pages = library::similar_pages(page_id, audience);
  if (pages.empty()) return "";
  std::string items;
  for (const auto& p : pages)
    items += fmt::format(R"(<li><a href="/read/{}">{}</a> <small>{}</small></li>)", p.id,
                         esc(p.title.empty() ? p.url : p.title), address(p.url));
  return fmt::format(R"(<section class="similar"><h3>similar pages</h3><ul>{}</ul></section>)", items);
}

}  // namespace bracken::web
