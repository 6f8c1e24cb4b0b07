// Two whole Reticulum stacks in one process for the mesh benchmarks: a server with a TCP server
// interface on 127.0.0.1 and a client connected to it, each with its configuration in a
// temporary directory, and an inbound "bracken"/"server" destination on the server whose path the
// client already knows. Register the request handler on `listener`.
#pragma once

#include "interfaces/tcp_server.hpp"
#include "rns/link.hpp"
#include "rns/reticulum.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

class LoopbackStacks {
 public:
  // Throws std::runtime_error when a step fails (no directory, no path to the server).
  explicit LoopbackStacks(const std::string& name) {
    using namespace std::chrono_literals;
    std::string templ = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("no temporary directory");
    dir_ = templ;
    write_config(dir_ / "server", "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                  "    listen_ip = 127.0.0.1\n    listen_port = 0\n");
    server.emplace(dir_ / "server");
    std::uint16_t port = 0;
    for (const auto& iface : server->transport().interfaces())
      if (auto* s = dynamic_cast<rns::TCPServerInterface*>(iface.get())) port = s->bound_port();
    write_config(dir_ / "client", "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                  "    target_host = 127.0.0.1\n    target_port = " + std::to_string(port) + "\n");
    client.emplace(dir_ / "client");

    in = std::make_shared<rns::Destination>(rns::Identity::generate(), rns::Direction::In,
                                            rns::DestinationType::Single, "bracken",
                                            std::vector<std::string>{"server"});
    server->transport().register_destination(in);
    listener = rns::Link::listen(server->transport(), in);
    auto& t = client->transport();
    for (int i = 0; i < 50 && !t.has_path(in->hash()); ++i) {
      server->transport().announce(in->hash());
      t.await_path(in->hash(), 200ms);
    }
    if (!t.has_path(in->hash())) throw std::runtime_error("no path to the server");
  }
  ~LoopbackStacks() {
    listener.reset();
    client.reset();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LoopbackStacks(const LoopbackStacks&) = delete;
  LoopbackStacks& operator=(const LoopbackStacks&) = delete;

  std::optional<rns::Reticulum> server;
  std::optional<rns::Reticulum> client;
  std::shared_ptr<rns::Destination> in;
  std::shared_ptr<rns::LinkListener> listener;

 private:
  static void write_config(const std::filesystem::path& dir, const std::string& interface) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config") << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n"
                                     "[interfaces]\n"
                                  << interface;
  }

  std::filesystem::path dir_;
};

}  // namespace bench
