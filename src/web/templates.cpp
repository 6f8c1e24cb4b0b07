#include "web/templates.hpp"

#include <fmt/format.h>

#include "store/store.hpp"

namespace bracken::web {

namespace {

constexpr std::string_view PLACEHOLDER = "{{content}}";

// Lines 1-6 of both templates.
constexpr std::string_view HEAD =
    "<html>\n"
    "<head>\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n"
    "</head>\n"
    "<body>\n";

constexpr std::string_view FOOT = "</body>\n</html>";

}  // namespace

const std::string DEFAULT_TEMPLATE = fmt::format("{}{}\n{}", HEAD, PLACEHOLDER, FOOT);


namespace {

// The default frame around `content`, with the current site name in the navigation bar.
std::string default_frame(std::string_view content) {
  return fmt::format(
      "{}<p><b><a href=\"/\">{}</a></b> | <a href=\"/\">search</a> | <a href=\"/pages\">browse</a> | "
      "<a href=\"/tags\">tags</a> | <a href=\"/subscriptions\">subscriptions</a> | "
      "<a href=\"/style\">customize</a> | <a href=\"/about\">about</a></p>\n"
      "<hr>\n"
      "{}\n"
      "{}",
      HEAD, esc(store::get_setting("site_name", "bracken")), content, FOOT);
}

}  // namespace

std::string _default_template() { return default_frame(PLACEHOLDER); }

std::string wrap_page(std::string_view body_html, bool use_default) {
  std::string tpl;
  if (!use_default) tpl = store::get_setting("custom_template", "");
  // The default frame takes the body in its place directly: the site name in it is the user's
  // text, and a name holding "{{content}}" must stay text, not become a second copy of the page.
  if (tpl.empty() || tpl.find(PLACEHOLDER) == std::string::npos) return default_frame(body_html);

  // Replace every placeholder in the template; the inserted body is never searched again.
  std::string out;
  out.reserve(tpl.size() + body_html.size());
  std::size_t from = 0;
  for (std::size_t at; (at = tpl.find(PLACEHOLDER, from)) != std::string::npos;
       from = at + PLACEHOLDER.size()) {
    out.append(tpl, from, at - from);
    out.append(body_html);
  }
  out.append(tpl, from);
  return out;
}

}  // namespace bracken::web
