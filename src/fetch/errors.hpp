// The two ways saving a page fails. Callers tell them apart: a refused or unusable target is
// shown as it is, while a fetch failure may mean the site refuses automated access.
#pragma once

#include <stdexcept>

namespace bracken::fetch {

// The URL or a redirect target was refused (no host, unresolvable, blocked address) or cannot
// be used at all (malformed URL or port, a scheme other than http and https).
struct TargetCheckError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Everything else that ends a save: block pages, HTTP status failures, network and TLS
// failures, oversized bodies, database errors while writing.
struct FetchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace bracken::fetch
