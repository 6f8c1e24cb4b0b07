// A resolver for the URL targets that never asks DNS. A host the system reads as an IP literal
// (getaddrinfo with AI_NUMERICHOST, which consults no name service) goes to the real system
// resolver, so its reading of octal, hex and short forms is the one checked. Every other name
// gets the answers the current input scripted, or, with none scripted, resolves or not by a
// fixed hash of the name (the same name always gets the same answer).
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/resolver.hpp"

namespace bracken::fuzz {

struct StandInResolver final : fetch::Resolver {
  // Answers for names that are not literals; empty: by hash. A text holding ":" is IPv6.
  std::vector<std::string> scripted;
  bool use_script = false;
  // What was asked and answered during one input.
  struct Call {
    std::string host;
    int port = 0;
    bool literal = false;
    std::vector<fetch::ResolvedAddress> answer;
  };
  std::vector<Call> calls;

  static bool numeric_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), "80", &hints, &list) != 0) return false;
    freeaddrinfo(list);
    return true;
  }

  static bool resolves_by_hash(std::string_view name) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return ((h >> 16) & 1u) == 0;  // the low bit only follows the parity of the bytes' sum
  }

  std::vector<fetch::ResolvedAddress> resolve(const std::string& host, int port) override {
    Call call{host, port, false, {}};
    if (numeric_host(host)) {
      // A literal: the system resolver answers it without a lookup (and refuses a name
      // holding a NUL, which getaddrinfo above saw cut short).
      call.literal = true;
      calls.push_back(call);
      calls.back().answer = fetch::system_resolver()->resolve(host, port);
      return calls.back().answer;
    }
    if (use_script) {
      for (const std::string& text : scripted)
        call.answer.push_back({text.find(':') != std::string::npos ? AF_INET6 : AF_INET, text});
    } else if (resolves_by_hash(host)) {
      call.answer.push_back({AF_INET, "93.184.216.34"});
    }
    calls.push_back(call);
    if (call.answer.empty()) throw fetch::ResolutionError("stand-in: no such name");
    return call.answer;
  }
};

// Installs one stand-in for the whole process and returns it.
inline StandInResolver& install_stand_in_resolver() {
  static const auto resolver = std::make_shared<StandInResolver>();
  static const bool installed = (fetch::set_resolver(resolver), true);
  (void)installed;
  return *resolver;
}

}  // namespace bracken::fuzz
