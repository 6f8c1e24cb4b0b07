// HTML escaping and page framing: every page body is put into the user's template or the
// default frame, and every value from the store or the request passes through esc().
#pragma once

#include <string>
#include <string_view>

#include "util/text.hpp"

namespace bracken::web {

using util::esc;

// The bare template the settings page's editor starts from.
extern const std::string DEFAULT_TEMPLATE;

// The default frame with the navigation bar, built with the current site name.
std::string _default_template();

// Frames `body_html`: the default frame when `use_default` is set or no usable custom template
// (one holding "{{content}}") is stored; otherwise the custom template.
std::string wrap_page(std::string_view body_html, bool use_default = false);

}  // namespace bracken::web
