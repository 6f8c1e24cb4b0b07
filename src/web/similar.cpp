#include "web/similar.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <tuple>

#include "store/store.hpp"
#include "util/links.hpp"
#include "web/respond.hpp"
#include "web/templates.hpp"

namespace bracken::web {

namespace {

// The title linked to the URL; pages kept from before URLs were checked may hold any scheme,
// and only http and https become links.
std::string page_link(const std::string& title, const std::string& url) {
  const std::string text = esc(title.empty() ? url : title);
  if (!util::is_http_url(url)) return text;
  return fmt::format(R"(<a href="{}" rel="noreferrer noopener">{}</a>)", esc(url), text);
}

}  // namespace

std::string similar_pages_fragment(std::int64_t page_id, library::Audience audience) {
  const auto pages = library::similar_pages(page_id, audience);
  if (pages.empty()) return "";
  std::string items;
  for (const auto& p : pages)
    items += fmt::format("<li>{} <small>{}</small></li>", page_link(p.title, p.url), esc(p.url));
  return fmt::format(R"(<section class="similar"><h3>similar pages</h3><ul>{}</ul></section>)", items);
}

Response handle_similar(long long page_id) {
  std::optional<std::tuple<std::string, std::string>> page;
  {
    auto conn = store::get_db();
    page = conn->query_one<std::string, std::string>("SELECT COALESCE(title, ''), url FROM pages WHERE id = ?", page_id);
  }
  if (!page) return _error(404);
  const auto& [title, url] = *page;
  std::string fragment = similar_pages_fragment(page_id);
  if (fragment.empty()) fragment = "<p><em>No similar pages found.</em></p>";
  return _respond(fmt::format(R"(<h1>similar pages</h1><p>Pages like {} <small>{}</small></p>{}<a href="/pages">back</a>)",
                              page_link(title, url), esc(url), fragment));
}

}  // namespace bracken::web
