// Two whole stacks in one process, talking over TCP on 127.0.0.1, each from its own
// configuration directory.
#include "interfaces/framing.hpp"
#include "interfaces/tcp_server.hpp"
#include "rns/announce.hpp"
#include "rns/reticulum.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "stack_support.hpp"

using namespace rns;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using rns::testing::TempDir;
using rns::testing::free_port;
using rns::testing::write_config;

namespace {

// Port 0 lets the system choose a free port. The number actually bound has to be read with
// server_port() once the stack is up.
std::string server_config() {
  return "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
         "    listen_port = 0\n";
}

std::string client_config(std::uint16_t port) {
  return "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
         "    target_port = " + std::to_string(port) + "\n";
}

// Finds the stack's first TCP server; the dynamic_cast skips other kinds, such as the interface
// that joins the list when a client is accepted. Returns 0 when there is none, which is never a
// port to connect to.
std::uint16_t server_port(Reticulum& stack) {
  for (const auto& iface : stack.transport().interfaces())
    if (auto* server = dynamic_cast<TCPServerInterface*>(iface.get())) return server->bound_port();
  return 0;
}

// Polls pred on the calling thread every 10 ms. The predicate runs before the clock is looked at,
// so a condition that already holds succeeds even with a zero limit. What pred reads changes on
// other threads meanwhile, so it has to be atomic or locked.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A raw TCP connection to 127.0.0.1:port, for putting hand-made frames on the wire.
int connect_raw(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed here and -1 returned; on success the caller owns the
  // descriptor and has to close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::shared_ptr<Destination> named(const Identity& id, const std::string& aspect) {
  return std::make_shared<Destination>(id, Direction::In, DestinationType::Single, "bracken",
                                       std::vector<std::string>{aspect});
}

}  // namespace

TEST(Reticulum, TwoStacksOverTcp) {
  TempDir dir_a, dir_b;
  write_config(dir_a.path, server_config());
  auto a = std::make_unique<Reticulum>(dir_a.path);
  // A has to be running before B's configuration can be written, because the port B dials is known
  // only from then on.
  const std::uint16_t port = server_port(*a);
  ASSERT_NE(port, 0);
  write_config(dir_b.path, client_config(port));
  auto b = std::make_unique<Reticulum>(dir_b.path);
  // The two interfaces on A are its listener and the one made for B's connection. Without this
  // wait the announce below could go out before B is there to hear it.
  ASSERT_TRUE(eventually([&] { return a->transport().interfaces().size() == 2; })) << "client accepted";

  // Ordinary announces leave this at 0 and path responses raise it, which is how the test tells
  // the two apart.
  std::atomic<int> path_responses{0};
  b->transport().add_announce_handler({std::nullopt, true, [&](const ValidatedAnnounce& v, unsigned) {
                                         if (v.path_response) ++path_responses;
                                       }});

  // An announce teaches B the path and the identity.
  const Identity id = Identity::generate();
  auto announced = named(id, "server");
  a->transport().register_destination(announced);
  a->transport().announce(announced->hash(), to_bytes("hi"));
  ASSERT_TRUE(b->transport().await_path(announced->hash(), 10s));
  EXPECT_EQ(b->transport().hops_to(announced->hash()), 1u);
  auto recalled = b->transport().identities().recall(announced->hash());
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->public_key(), id.public_key());
  EXPECT_EQ(path_responses.load(), 0);

  // A path request is answered by a path-response announce.
  auto quiet = named(id, "quiet");
  a->transport().register_destination(quiet);
  // Registering alone teaches B nothing, so the path found below comes from the request.
  EXPECT_FALSE(b->transport().has_path(quiet->hash()));
  b->transport().request_path(quiet->hash());
  ASSERT_TRUE(b->transport().await_path(quiet->hash(), 10s));
  EXPECT_TRUE(eventually([&] { return path_responses.load() == 1; }));

  // A forged announce put on the wire is dropped; a valid one sent after it on the same
  // connection shows that A has processed both.
  const Identity other = Identity::generate();
  auto victim = named(other, "victim");
  Packet forged = build_announce(*victim);
  // Flipping one bit after the announce is built leaves its signature and its contents at odds.
  forged.data[100] ^= 0x01;
  auto marker = named(Identity::generate(), "marker");
  int fd = connect_raw(port);
  ASSERT_GE(fd, 0);
  Bytes frames = framing::hdlc_frame(forged.pack());
  const Bytes second = framing::hdlc_frame(build_announce(*marker).pack());
  frames.insert(frames.end(), second.begin(), second.end());
  ASSERT_EQ(::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frames.size()));
  ASSERT_TRUE(a->transport().await_path(marker->hash(), 10s));
  EXPECT_FALSE(a->transport().has_path(victim->hash()));
  EXPECT_FALSE(a->transport().identities().knows(victim->hash()));
  ::close(fd);

  // Known identities are kept across a restart.
  b->stop();
  a->stop();
  EXPECT_TRUE(fs::exists(dir_b.path / "storage" / "known_destinations"));
  b = std::make_unique<Reticulum>(dir_b.path);
  auto again = b->transport().identities().recall(announced->hash());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), id.public_key());
  EXPECT_FALSE(b->transport().has_path(announced->hash())) << "a leaf starts with an empty path table";
}

TEST(Reticulum, StartsFromEnvironmentDirectory) {
  TempDir dir;
  write_config(dir.path, "");
  ::setenv("RNS_CONFIG_DIR", dir.path.c_str(), 1);
  {
    // The default constructor takes its directory from RNS_CONFIG_DIR. The inner scope ends the
    // stack before the variable is unset.
    Reticulum stack;
    EXPECT_EQ(stack.storage().config_dir, dir.path);
    EXPECT_TRUE(stack.transport().interfaces().empty());
    for (const auto& sub : {"storage", "storage/ratchets", "storage/cache/announces", "storage/resources"})
      EXPECT_TRUE(fs::is_directory(dir.path / sub)) << sub;
  }
  ::unsetenv("RNS_CONFIG_DIR");

  // A port another stack already listens on is an error at start, and nothing is left running.
  TempDir first_dir, second_dir;
  write_config(first_dir.path, server_config());
  Reticulum first(first_dir.path);
  // The second stack is given the very number the system chose for the first, so the clash does
  // not depend on some fixed port.
  write_config(second_dir.path, "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                "    listen_ip = 127.0.0.1\n    listen_port = " +
                                    std::to_string(server_port(first)) + "\n");
  EXPECT_THROW(Reticulum{second_dir.path}, std::runtime_error);
}
