/*
 * Turns a host name and port into address texts through getaddrinfo, behind a process-wide slot
 * that can hold another resolver. resolve_host copies the slot's pointer under the mutex, falls
 * back to the system resolver when it is null, and looks the name up after releasing the lock. The
 * system resolver rejects unusable names first, then converts the IPv4 and IPv6 results to text,
 * so its callers get a non-empty list or an exception.
 */
#include "fetch/resolver.hpp"

#include "util/thread_annotations.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace bracken::fetch {
namespace {

// Only printable ASCII goes to getaddrinfo: there is no IDNA encoding here, and a NUL or
// control byte would make the resolver look up some other name than the one checked.
bool _lookup_name_usable(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// Anything but AF_INET is read as sockaddr_in6, so the caller must filter families first. With
// scope id 2 the text becomes, say, "fe80::1%eth0", or "fe80::1%2" when that index has no
// interface name.
std::string _address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  std::string text = buf;
  if (in6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    text += '%';
    if (if_indextoname(in6->sin6_scope_id, name) != nullptr) text += name;
    else text += std::to_string(in6->sin6_scope_id);
  }
  return text;
}

struct SystemResolver final : Resolver {
  std::vector<ResolvedAddress> resolve(const std::string& host, int port) override {
    if (!_lookup_name_usable(host)) throw ResolutionError("Name cannot be looked up: " + host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      // ResolutionError means the name gave no usable answer, and clean_url and
      // _validate_url_target catch it; the plain runtime_error cases pass through both.
      switch (rc) {
        case EAI_NONAME:
        case EAI_AGAIN:
        case EAI_FAIL:
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
          throw ResolutionError(gai_strerror(rc));
        case EAI_SYSTEM:
          throw std::runtime_error(std::string("Name lookup failed: ") + std::strerror(errno));
        default:
          throw std::runtime_error(std::string("Name lookup failed: ") + gai_strerror(rc));
      }
    }
    std::vector<ResolvedAddress> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addr == nullptr) continue;
      int family = ai->ai_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      out.push_back({family, _address_text(ai->ai_addr)});
    }
    freeaddrinfo(list);
    if (out.empty()) throw ResolutionError("No addresses for " + host);
    return out;
  }
};

// Guards `installed`: lookups run on the HTTP thread and on background sync threads alike.
util::Mutex resolver_mutex;
std::shared_ptr<Resolver> installed GUARDED_BY(resolver_mutex);  // null: the system resolver

}  // namespace

std::shared_ptr<Resolver> system_resolver() {
  static const std::shared_ptr<Resolver> instance = std::make_shared<SystemResolver>();
  return instance;
}

// Never returns null: an empty slot is reported as the system resolver, so passing the result back
// later restores the earlier behaviour.
std::shared_ptr<Resolver> set_resolver(std::shared_ptr<Resolver> resolver) {
  util::MutexLock lock(resolver_mutex);
  std::shared_ptr<Resolver> previous = std::exchange(installed, std::move(resolver));
  return previous ? previous : system_resolver();
}

std::vector<ResolvedAddress> resolve_host(const std::string& host, int port) {
  std::shared_ptr<Resolver> resolver;
  {
    util::MutexLock lock(resolver_mutex);
    // The copied pointer keeps the resolver alive through the lookup even if set_resolver replaces
    // it meanwhile.
    resolver = installed;
  }
  if (!resolver) resolver = system_resolver();
  return resolver->resolve(host, port);  // outside the lock: a lookup may take long
}

}  // namespace bracken::fetch
