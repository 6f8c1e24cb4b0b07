// Shared by the stack-level tests: temporary directories, loopback-only configuration files,
// free ports on 127.0.0.1, and the port a stack's TCP server interface took.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "interfaces/tcp_server.hpp"
#include "rns/reticulum.hpp"

namespace rns::testing {

// A directory under /tmp that lives as long as the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "rns-test-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A leaf's configuration with the given [[interface]] sections (tests name loopback ones only).
inline void write_config(const std::filesystem::path& dir, const std::string& interfaces) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config") << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n[interfaces]\n"
                                << interfaces;
}

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A TCP server interface on 127.0.0.1 whose port the system picks (read it with
// tcp_server_port once the stack runs).
inline constexpr const char* LOOPBACK_TCP_SERVER =
    "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
    "    listen_port = 0\n";

// The port the stack's (first) TCP server interface is bound to; 0 without one.
inline std::uint16_t tcp_server_port(Reticulum& stack) {
  for (const auto& iface : stack.transport().interfaces())
    if (auto* s = dynamic_cast<TCPServerInterface*>(iface.get())) return s->bound_port();
  return 0;
}

}  // namespace rns::testing
