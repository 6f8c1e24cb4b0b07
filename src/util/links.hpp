// Links the pages build from stored text: which URLs may become links at all.
#pragma once

#include <string_view>

namespace bracken::util {

// True for an http or https URL (the scheme in any letter case). Only these become links: a
// URL from a manual entry, another instance or a saved page's links may carry any scheme, a
// script one included, and is shown as text.
bool linkable(std::string_view url);

}  // namespace bracken::util
