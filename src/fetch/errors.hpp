// The two ways saving a page fails. Callers tell them apart: a refused or unusable target is
// shown as it is, while a fetch failure may mean the site refuses automated access.
#pragma once

#include <stdexcept>
#include <string>

namespace bracken::fetch {

// The URL or a redirect target was refused (no host, unresolvable, blocked address) or cannot
// be used at all (malformed URL or port, a scheme other than http and https).
struct TargetCheckError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Everything else that ends a save. The kind says what went wrong and is set where the
// failure arises; callers decide on it, never on the message, which is for people.
class FetchError : public std::runtime_error {
 public:
  enum class Kind {
    blocked,      // the first response was a block page ("Site blocks automated access: {status}")
    http_status,  // the final response had a status of 400 to 599; status() holds it
    network,      // no connection, reset, time-out, or a failure inside the client
    tls,          // the TLS handshake or the certificate check failed
    too_large,    // the body is over the size limit
    unparsable,   // the page could not be parsed within the parser's limits
    store,        // the database refused the write
    cancelled,    // the program is stopping: the fetch was given up, nothing about the site
  };

  FetchError(Kind kind, const std::string& message, long status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}

  Kind kind() const { return kind_; }
  // The HTTP status for blocked and http_status; 0 for every other kind.
  long status() const { return status_; }

 private:
  Kind kind_;
  long status_;
};

// Whether a failure means the site refuses automated visitors: a block page, or a final 403.
// Such a page can still be saved by hand.
inline bool refuses_automated_access(const FetchError& e) {
  return e.kind() == FetchError::Kind::blocked ||
         (e.kind() == FetchError::Kind::http_status && e.status() == 403);
}

}  // namespace bracken::fetch
