// Link MTUs over TCP (two stacks in one process), and rns-node's --serve / --request end to end
// (separate processes on 127.0.0.1, each with its own temporary HOME and configuration directory).
#include "interfaces/tcp_server.hpp"
#include "node_process.hpp"
#include "stack_support.hpp"
#include "rns/link.hpp"
#include "rns/reticulum.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

using rns::testing::NodeProcess;
using rns::testing::TempDir;
using rns::testing::free_port;
using rns::testing::write_config;

namespace {

// Tests link MTUs and the rns-node program, from in-process stacks up to separate processes.
// StackPair joins two stacks over loopback TCP and counts the client's packets, which shows
// whether a request went as one packet or as a resource. NodePair keeps one serving process alive
// for a whole test and starts a new requesting process per question, then reads the answer from
// its output lines. Both need the server's port before the client's configuration can be written.
// The last test checks that bad arguments end the program before it starts anything.
std::string server_interface(std::uint16_t port) {
  return "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
         "    listen_port = " + std::to_string(port) + "\n";
}

// The port must be known beforehand: StackPair passes the one its server has bound, NodePair one
// picked before either process starts.
std::string client_interface(std::uint16_t port) {
  return "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
         "    target_port = " + std::to_string(port) + "\n";
}

// ---- two stacks in this process ----

struct StackPair {
  // Declared first so that it is destroyed last, after both stacks have stopped using their
  // directories.
  TempDir dir;
  std::unique_ptr<rns::Reticulum> server, client;
  std::shared_ptr<rns::Destination> in;
  std::shared_ptr<rns::LinkListener> listener;
  std::optional<rns::Destination> out;

  StackPair() {
    // Port 0 lets the system pick a free one, so parallel test runs do not collide. The real
    // number is read back from the interface below.
    write_config(dir.path / "s", server_interface(0));
    server = std::make_unique<rns::Reticulum>(dir.path / "s");
    std::uint16_t port = 0;
    for (const auto& iface : server->transport().interfaces())
      if (auto* s = dynamic_cast<rns::TCPServerInterface*>(iface.get())) port = s->bound_port();
    write_config(dir.path / "c", client_interface(port));
    client = std::make_unique<rns::Reticulum>(dir.path / "c");
    in = std::make_shared<rns::Destination>(rns::Identity::generate(), rns::Direction::In, rns::DestinationType::Single,
                                            "bracken", std::vector<std::string>{"server"});
    server->transport().register_destination(in);
    listener = rns::Link::listen(server->transport(), in);
  }

  bool find_path() {
    // Announces again in each round, since an early announcement can go out before the client has
    // connected. At 200 ms per round it gives up after about 10 seconds.
    for (int i = 0; i < 50 && !client->transport().has_path(in->hash()); ++i) {
      server->transport().announce(in->hash());
      client->transport().await_path(in->hash(), 200ms);
    }
    if (!client->transport().has_path(in->hash())) return false;
    // Filled only on success, because the server's identity is known to the client from the
    // announcement; until then the optional is empty.
    out.emplace(client->transport().identities().recall(in->hash()), rns::Direction::Out,
                rns::DestinationType::Single, "bracken", std::vector<std::string>{"server"});
    return true;
  }

  // Finds the responder's end by link id, because the listener may still list links from earlier
  // cases. It polls for up to 300 x 10 ms = 3 seconds and returns null if the link never becomes
  // Active.
  std::shared_ptr<rns::Link> server_side(const rns::Bytes& link_id) {
    for (int i = 0; i < 300; ++i) {
      for (const auto& l : listener->links())
        if (l->link_id() == link_id && l->status() == rns::LinkStatus::Active) return l;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  rns::InterfaceCounters client_counters() {
    // Only the two packet counts are added up; the other fields keep their initial values. Callers
    // compare two snapshots, as the totals include announcements and handshakes.
    rns::InterfaceCounters sum;
    for (const auto& iface : client->transport().interfaces()) {
      const auto c = iface->counters();
      sum.tx_packets += c.tx_packets;
      sum.rx_packets += c.rx_packets;
    }
    return sum;
  }
};

}  // namespace

TEST(LinkMtu, NegotiatedOverTcpAndCarriesLargePackets) {
  StackPair pair;
  rns::RequestHandler echo;
  echo.path = "/echo";
  echo.policy = rns::AllowPolicy::All;
  echo.generator = [](const rns::RequestContext& c) -> std::optional<rns::Value> { return c.data; };
  pair.listener->register_request_handler(echo);
  ASSERT_TRUE(pair.find_path());

  // 6000 bytes fit into one packet at an MTU of 8192, but not at 500 or 1200.
  const rns::Value payload(std::string(6000, 'x'));
  struct Case {
    std::size_t requested;
    std::size_t expected;
    bool single_packets;  // the 6 KB request and response each fit one packet
  };
  // A request for 100,000 is brought down to 8192, while smaller values are taken as they are. At
  // 1200 the payload alone needs at least five packets, well above the two that the check below
  // has to exceed.
  const std::vector<Case> cases = {{8192, 8192, true}, {100'000, 8192, true}, {500, 500, false}, {1200, 1200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    rns::LinkOptions options;
    options.mtu = c.requested;
    auto link = rns::Link::open(pair.client->transport(), *pair.out, {}, options);
    ASSERT_TRUE(link->await_established(10s));
    EXPECT_EQ(link->mtu(), c.expected);
    auto server_link = pair.server_side(link->link_id());
    ASSERT_TRUE(server_link);
    EXPECT_EQ(server_link->mtu(), c.expected);

    // Taken only after both ends are Active, so that handshake packets do not spoil the exact
    // counts below.
    const auto before = pair.client_counters();
    auto receipt = link->request("/echo", payload);
    ASSERT_EQ(receipt->wait(20s), rns::RequestReceipt::Status::Ready);
    EXPECT_EQ(*receipt->response(), payload);
    const auto after = pair.client_counters();
    if (c.single_packets) {
      // Exactly one packet each way: an extra acknowledgement or a split payload would fail here,
      // even though the response itself is right.
      EXPECT_EQ(after.tx_packets - before.tx_packets, 1u);
      EXPECT_EQ(after.rx_packets - before.rx_packets, 1u);
    } else {
      EXPECT_GT(after.tx_packets - before.tx_packets, 2u);  // went as resources
    }
    link->teardown();
  }
}

// ---- rns-node processes ----

namespace {


// A serving node (A) and the home of a requesting node (B) connected to it.
class NodePair : public ::testing::Test {
 protected:
  void SetUp() override {
    // Picked in advance because both configuration files need it, and a port bound inside the
    // child process could not be read back from here.
    const std::uint16_t port = free_port();
    write_config(server_home_.path / "rns", server_interface(port));
    write_config(client_home_.path / "rns", client_interface(port));
    write_file("small.json", R"({"sites": [{"name": "a", "n": 1, "neg": -2, "f": 1.5, "ok": true, "none": null}]})");
    write_file("denied.json", R"({"status": 403, "error": "sharing disabled"})");
    // About 1.5 MB of poorly compressible JSON: more than one resource segment.
    std::mt19937 random(7);
    json big = {{"sites", json::array()}};
    static const char* kHex = "0123456789abcdef";
    // Measuring the size means serialising everything, so rows are added 500 at a time. A row
    // takes about 117 bytes, and the loop stops after 26 passes with 13,000 rows. The generator
    // has a fixed seed, so each run serves the same data.
    for (int i = 0; big.dump().size() < 1'500'000; ++i) {
      json sites = json::array();
      for (int j = 0; j < 500; ++j) {
        std::string key(96, '0');
        // A random hex digit carries four bits in an eight-bit character, so compression can at
        // best halve the keys and the transfer stays large.
        for (char& ch : key) ch = kHex[random() % 16];
        sites.push_back({{"id", i * 500 + j}, {"key", key}});
      }
      for (auto& s : sites) big["sites"].push_back(std::move(s));
    }
    big_ = big;
    write_file("big.json", big.dump());

    server_.emplace(server_home_.path, server_home_.path / "rns",
                    std::vector<std::string>{"--announce", "bracken.server", "--serve",
                                             "/bracken=" + (server_home_.path / "small.json").string(), "--serve",
                                             "/denied=" + (server_home_.path / "denied.json").string(), "--serve",
                                             "/big=" + (server_home_.path / "big.json").string()});
    // Waiting for this line also holds the test back until the server is far enough along to name
    // its destination.
    const auto first = server_->read_line();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->rfind("destination ", 0), 0u) << *first;
    // Skips the 12 characters of "destination " and keeps the hash for the --request argument.
    hash_ = first->substr(12);
  }
  void TearDown() override {
    // The server is missing when SetUp failed before starting it.
    if (!server_) return;
    server_->terminate();
    // SIGTERM must lead to an orderly exit with code 0. Death by the signal would give -1, and in
    // a build with leak detection a leak would also change the code.
    EXPECT_EQ(server_->wait(), 0);
  }

  void write_file(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(server_home_.path / name) << text;
  }

  struct Result {
    int code;
    std::vector<std::string> lines;
    std::string errors;
  };
  Result request(std::vector<std::string> args) {
    args.insert(args.begin(), {"--request", hash_, "--app", "bracken.server"});
    NodeProcess b(client_home_.path, client_home_.path / "rns", args);
    Result r;
    // Output is read to its end before waiting for the exit. The other way round, a response of
    // 1.5 MB would fill the pipe, and the child would block on writing and never exit.
    r.lines = b.rest_of_output();
    r.code = b.wait();
    r.errors = b.error_output();
    return r;
  }
  // The response line's JSON, after a "link <id> established" line.
  static std::optional<json> response_of(const std::vector<std::string>& lines) {
    auto link = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      // The length is spelled out by parts: "link " is 5, the id 32 hex digits and " established"
      // 12, so a shortened or missing id does not match.
      return l.rfind("link ", 0) == 0 && l.size() == 5 + 32 + 12 && l.ends_with(" established");
    });
    if (link == lines.end()) return std::nullopt;
    // The search starts at the link line, so a response printed before it does not count.
    auto response = std::find_if(link, lines.end(), [](const std::string& l) { return l.rfind("response ", 0) == 0; });
    if (response == lines.end()) return std::nullopt;
    return json::parse(response->substr(9));
  }

  TempDir server_home_, client_home_;
  // Declared after the directories and therefore destroyed before them: a server still running is
  // killed before its files are removed.
  std::optional<NodeProcess> server_;
  std::string hash_;
  json big_;
};

}  // namespace

TEST_F(NodePair, ServedJsonComesBack) {
  // The values mix integers, a negative, a fraction, a boolean and null, which all have to survive
  // the change of encoding both ways. This JSON type keeps the order of members and compares it
  // too, so reordered keys would fail.
  const json small = json::parse(R"({"sites": [{"name": "a", "n": 1, "neg": -2, "f": 1.5, "ok": true, "none": null}]})");
  const json denied = json::parse(R"({"status": 403, "error": "sharing disabled"})");
  struct Case {
    std::vector<std::string> args;
    const json* expected;
  };
  const std::vector<Case> cases = {
      {{"--request-path", "/bracken", "--data", R"({"method": "GET", "path": "/api/sites"})", "--timeout", "30"}, &small},
      {{"--request-path", "/denied", "--timeout", "30"}, &denied},
      {{"--request-path", "/bracken", "--link-mtu", "500", "--timeout", "30"}, &small},
      {{"--request-path", "/big", "--timeout", "90"}, &big_},
      {{"--request-path", "/big", "--link-mtu", "500", "--timeout", "90"}, &big_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 3 ? " " + c.args[2] + " " + c.args[3] : ""));
    const auto r = request(c.args);
    // The document with status 403 also ends in exit code 0: the program reports whether an answer
    // came, not what it says.
    EXPECT_EQ(r.code, 0) << r.errors;
    const auto response = response_of(r.lines);
    ASSERT_TRUE(response);
    EXPECT_TRUE(*response == *c.expected);
  }
}

// --serve parses its file once and again only when the file changes: another modification time,
// size or file (one renamed over it). With time and size kept, the parsed answer stays even
// though the bytes on disk are new.
TEST_F(NodePair, ServedFileIsParsedOnceAndReloadedWhenItChanges) {
  const fs::path file = server_home_.path / "small.json";
  // Each question starts a new requesting process while the server keeps running, so whatever is
  // remembered between questions is remembered by the server. A missing response becomes null,
  // which equals none of the expected documents.
  const auto ask = [&] {
    const auto r = request({"--request-path", "/bracken", "--timeout", "30"});
    EXPECT_EQ(r.code, 0) << r.errors;
    return response_of(r.lines).value_or(json());
  };
  const auto write_keeping_time = [](const fs::path& to, const std::string& text) {
    const auto time = fs::last_write_time(to);
    std::ofstream(to, std::ios::binary | std::ios::trunc) << text;
    // The time is put back only after the stream above has closed, as its final write would
    // otherwise set a new one.
    fs::last_write_time(to, time);
  };
  write_file("small.json", R"({"v": "a1"})");
  // The first answer makes the server parse the file; without that, the first step would have no
  // earlier result to show.
  ASSERT_EQ(ask(), json::parse(R"({"v": "a1"})"));
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* expected;
  };
  // The steps build on each other and must stay in order. The a1 and b1 texts are 11 bytes each,
  // the c22 and d22 texts 12. So b1 goes unnoticed until the time moves, c22 is noticed by its
  // size, and d22 has the size and time of c22 and differs only in being another file.
  const Step steps[] = {
      {"new bytes, same size and time: still the parsed answer",
       [&] { write_keeping_time(file, R"({"v": "b1"})"); }, R"({"v": "a1"})"},
      {"new time", [&] { fs::last_write_time(file, fs::last_write_time(file) + 2s); }, R"({"v": "b1"})"},
      {"new size, same time", [&] { write_keeping_time(file, R"({"v": "c22"})"); }, R"({"v": "c22"})"},
      {"renamed over, same size and time",
       [&] {
         // Written in the same directory, so that the rename stays within one file system and
         // replaces the old file in one step.
         const fs::path other = server_home_.path / "next.json";
         std::ofstream(other, std::ios::binary) << R"({"v": "d22"})";
         fs::last_write_time(other, fs::last_write_time(file));
         fs::rename(other, file);
       },
       R"({"v": "d22"})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(ask(), json::parse(step.expected));
  }
}

TEST_F(NodePair, UnservedPathFailsAtTheDeadline) {
  // The server sends nothing for an unknown path, so the requester learns of it only when its 4
  // seconds are over. Exit code 1 marks this failure; wrong arguments give 2.
  const auto r = request({"--request-path", "/nowhere", "--timeout", "4"});
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(response_of(r.lines));
  EXPECT_NE(r.errors.find("no response for /nowhere"), std::string::npos) << r.errors;
}

TEST(RnsNodeRequest, RejectsBadArguments) {
  TempDir home;
  write_config(home.path / "rns", "");
  // A well-formed hash of 32 hex digits, so the cases using it are refused for some other
  // argument.
  const std::string hash(32, 'a');
  const std::vector<std::vector<std::string>> cases = {
      {"--request", hash},
      {"--request-path", "/x", "--app", "a.b"},
      {"--request", "xyz", "--request-path", "/x", "--app", "a.b"},
      {"--request", hash, "--request-path", "/x"},  // no destination name
      {"--request", hash, "--request-path", "", "--app", "a.b"},
      {"--request", hash, "--request-path", "/x", "--app", "nodot"},
      {"--request", hash, "--request-path", "/x", "--app", "a.b", "--data", "{bad"},
      {"--request", hash, "--request-path", "/x", "--app", "a.b", "--link-mtu", "100"},
      {"--request", hash, "--request-path", "/x", "--app", "a.b", "--link-mtu", "big"},
      {"--data", "1"},
      {"--link-mtu", "500"},
      {"--serve", "/x=file"},  // nothing announced to serve on
      {"--announce", "a.b", "--serve", "noequals"},
      {"--announce", "a.b", "--serve", "=file"},
      {"--announce", "a.b", "--serve", "/x="},
  };
  for (const auto& args : cases) {
    // All cases share one home directory, which lets the single check at the end speak for every
    // run.
    NodeProcess p(home.path, home.path / "rns", args);
    EXPECT_EQ(p.wait(), 2) << ::testing::PrintToString(args);
    // Reading after the exit is fine here, since a refused command line prints nothing to standard
    // output that could fill the pipe.
    EXPECT_TRUE(p.rest_of_output().empty());
  }
  // The arguments must be checked before a stack is created, as a started stack would leave this
  // directory behind.
  EXPECT_FALSE(fs::exists(home.path / "rns" / "storage")) << "nothing started";
}
