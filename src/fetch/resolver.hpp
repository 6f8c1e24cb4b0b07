// Name resolution for outbound page fetches: host name (or IP literal) and TCP port to the
// addresses the system resolver gives, in its order. A narrow seam, so tests can answer for
// public names that cannot be looked up here; the checks on the answers live in db/url.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bracken::fetch {

// One resolved address. `address` is the standard text form: a dotted quad for IPv4; for IPv6
// the lower-case compressed form, with "%{zone}" when the resolver gave a scope id.
struct ResolvedAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::string address;

  friend bool operator==(const ResolvedAddress&, const ResolvedAddress&) = default;
};

// The name does not resolve (unknown name, no addresses, temporary or permanent resolver
// failure, or a host name that cannot be looked up at all, such as one with non-ASCII
// characters). Every other resolver failure is a plain std::runtime_error.
struct ResolutionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Resolver {
  virtual ~Resolver() = default;
  // Addresses of both families for `host`, for TCP on `port`, in the resolver's order.
  // Throws ResolutionError when the name does not resolve.
  virtual std::vector<ResolvedAddress> resolve(const std::string& host, int port) = 0;
};

// The system resolver (getaddrinfo). IP literals resolve to themselves without a lookup.
std::shared_ptr<Resolver> system_resolver();

// Installs the resolver every lookup of this process goes through and returns the previous
// one; nullptr puts the system resolver back. It replaces name resolution only: the checks
// on the addresses it returns always apply. Safe to call while other threads resolve.
std::shared_ptr<Resolver> set_resolver(std::shared_ptr<Resolver> resolver);

// Resolves through the installed resolver.
std::vector<ResolvedAddress> resolve_host(const std::string& host, int port);

}  // namespace bracken::fetch
