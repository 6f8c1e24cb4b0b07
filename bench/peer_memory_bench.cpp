// The memory a friend's answer costs: a shared-site list just under the client's cap
// (mesh::MAX_RESPONSE_BYTES), sent by a stack in a child process over TCP on 127.0.0.1, received,
// unpacked by fetch_remote_site_text and read and checked by read_site_list_text in this process. Prints
// this process's peak resident memory above what it held before the fetch (VmHWM, reset through
// clear_refs), as a ratio of the answer's size, beside a bare nlohmann::json parse of the same text
// held in memory (bench/peer-memory).
//
// The sender runs in its own process so that its copies of the answer (the list, its msgpack
// record, the compressed resource) do not count: only what the receiving program holds does.
#include "interfaces/tcp_server.hpp"
#include "library/sync.hpp"
#include "mesh/client.hpp"
#include "rns/link.hpp"
#include "rns/request.hpp"
#include "rns/reticulum.hpp"
#include "site_record.hpp"

#include <nlohmann/json.hpp>

#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// Room left under the cap for the response record around the body (status, headers, msgpack).
constexpr std::size_t kRecordRoom = 256 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "peer_memory_bench: %s\n", what.c_str());
  std::_Exit(1);
}

long proc_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Sets this process's peak resident size back to its current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A full shared-site list as /api/sites writes it, `bytes` long at most and within the record
// count a client takes: long notes, so that the list reaches the byte cap before the count cap.
std::string site_list(std::size_t bytes) {
  std::mt19937 rng(23);
  json doc;
  doc["name"] = "friend";
  doc["sites"] = json::array();
  doc["all_urls"] = json::array();
  std::size_t estimate = 64;
  while (doc["sites"].size() < bracken::library::MAX_REMOTE_SITES) {
    json site = bench::site_record(rng, 50, 50);
    const std::string url = site["url"];
    const std::size_t grows = site.dump(2).size() + 8 + url.size() + 10;
    if (estimate + grows > bytes) break;
    estimate += grows;
    doc["all_urls"].push_back(url);
    doc["sites"].push_back(std::move(site));
  }
  // The estimate leaves out the indentation of nested records: trim to fit.
  std::string text = doc.dump(2, ' ', true);
  while (text.size() > bytes) {
    const std::size_t per_site = text.size() / doc["sites"].size();
    for (std::size_t drop = (text.size() - bytes) / per_site + 16; drop > 0 && !doc["sites"].empty(); --drop) {
      doc["sites"].erase(doc["sites"].size() - 1);
      doc["all_urls"].erase(doc["all_urls"].size() - 1);
    }
    text = doc.dump(2, ' ', true);
  }
  return text;
}

void write_config(const fs::path& dir, const std::string& interface) {
  fs::create_directories(dir);
  std::ofstream(dir / "config") << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n"
                                   "[interfaces]\n"
                                << interface;
}

// The sender: serves `body` as the answer to every "/bracken" request, announces itself until
// its parent closes `control`, and reports "<port> <destination hash> <body bytes> <sites>" on
// `report`.
[[noreturn]] void run_sender(const fs::path& dir, int report, int control) {
  const std::string body = site_list(bracken::mesh::MAX_RESPONSE_BYTES - kRecordRoom);
  const std::size_t sites = json::parse(body)["sites"].size();
  write_config(dir, "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                    "    listen_ip = 127.0.0.1\n    listen_port = 0\n");
  rns::Reticulum server(dir);
  std::uint16_t port = 0;
  for (const auto& iface : server.transport().interfaces())
    if (auto* s = dynamic_cast<rns::TCPServerInterface*>(iface.get())) port = s->bound_port();
  auto in = std::make_shared<rns::Destination>(rns::Identity::generate(), rns::Direction::In,
                                               rns::DestinationType::Single, "bracken",
                                               std::vector<std::string>{"server"});
  server.transport().register_destination(in);
  auto listener = rns::Link::listen(server.transport(), in);
  rns::Value record = rns::Value::map();
  record.set("status", 200);
  record.set("content_type", "application/json");
  record.set("body", body);
  record.set("headers", rns::Value::map());
  rns::RequestHandler handler;
  handler.path = "/bracken";
  handler.policy = rns::AllowPolicy::All;
  handler.generator = [&](const rns::RequestContext&) -> std::optional<rns::Value> { return record; };
  listener->register_request_handler(handler);

  const std::string line =
      std::to_string(port) + " " + in->hexhash() + " " + std::to_string(body.size()) + " " + std::to_string(sites) + "\n";
  if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(1);
  ::close(report);
  // Announces until the parent is done (its end of `control` closes: poll sees the hang-up).
  for (;;) {
    server.transport().announce(in->hash());
    char c;
    struct timeval tv {0, 500000};
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(control, &fds);
    if (::select(control + 1, &fds, nullptr, nullptr, &tv) > 0 && ::read(control, &c, 1) <= 0) break;
  }
  server.stop();
  std::_Exit(0);
}

double mb(double kb) { return kb / 1024; }

}  // namespace

int main() {
  std::string templ = (fs::temp_directory_path() / "peer-memory-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) fail("no temporary directory");
  const fs::path dir = templ;

  // Forked before this process starts any thread.
  int report[2], control[2];
  if (::pipe(report) != 0 || ::pipe(control) != 0) fail("no pipe");
  const pid_t sender = ::fork();
  if (sender < 0) fail("no fork");
  if (sender == 0) {
    ::close(report[0]);
    ::close(control[1]);
    run_sender(dir / "sender", report[1], control[0]);
  }
  ::close(report[1]);
  ::close(control[0]);
  std::string line;
  for (char c; ::read(report[0], &c, 1) == 1 && c != '\n';) line += c;
  ::close(report[0]);
  std::istringstream fields(line);
  int port = 0;
  std::string hash;
  std::size_t body_bytes = 0, sites = 0;
  if (!(fields >> port >> hash >> body_bytes >> sites)) fail("the sender did not start");

  long peak_kb = 0, before_kb = 0;
  std::size_t checked = 0;
  {
    write_config(dir / "receiver", "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                   "    target_host = 127.0.0.1\n    target_port = " +
                                       std::to_string(port) + "\n");
    rns::Reticulum receiver(dir / "receiver");
    const std::array<bracken::mesh::TimeoutTier, 1> tiers{{{60, 60, 600, 0.25}}};
    bracken::mesh::FetchLimits limits;
    limits.tiers = tiers;
    ::malloc_trim(0);
    before_kb = proc_kb("VmRSS");
    reset_peak();
    {
      // The program's own path: the answer's text, read one record at a time.
      const std::string text = bracken::mesh::fetch_remote_site_text(receiver, hash, "", limits);
      const bracken::library::SiteList list = bracken::library::read_site_list_text(text);
      checked = list.sites.size();
      peak_kb = proc_kb("VmHWM");
    }
    receiver.stop();
  }
  ::close(control[1]);
  ::waitpid(sender, nullptr, 0);
  if (checked != sites) fail("the checked list lost records");

  // The bare side: the same text, already in memory, parsed once by nlohmann::json.
  long bare_peak_kb = 0, bare_before_kb = 0;
  {
    const std::string body = site_list(bracken::mesh::MAX_RESPONSE_BYTES - kRecordRoom);
    // The list's making freed far more than the parse needs: hand it back to the system first,
    // or the parse reuses it unseen.
    ::malloc_trim(0);
    bare_before_kb = proc_kb("VmRSS");
    reset_peak();
    const json document = json::parse(body);
    if (document["sites"].size() != sites) fail("the bare parse lost records");
    bare_peak_kb = proc_kb("VmHWM");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double answer_kb = static_cast<double>(body_bytes) / 1024;
  const double client_kb = static_cast<double>(peak_kb - before_kb);
  const double bare_kb = static_cast<double>(bare_peak_kb - bare_before_kb) + answer_kb;  // the text counts too
  std::printf("A friend's answer at the client's cap: %zu sites, %.1f MB of JSON (cap %.0f MB)\n", sites,
              mb(answer_kb), mb(static_cast<double>(bracken::mesh::MAX_RESPONSE_BYTES) / 1024));
  std::printf("  receiving program, peak above before (received, unpacked, parsed, checked): %.1f MB = %.2f x the answer\n",
              mb(client_kb), client_kb / answer_kb);
  std::printf("  bare nlohmann::json parse of the same text, text included:                  %.1f MB = %.2f x the answer\n",
              mb(bare_kb), bare_kb / answer_kb);
  std::printf("  ratio receiving / bare parse:                                                %.2f\n", client_kb / bare_kb);
  return 0;
}
