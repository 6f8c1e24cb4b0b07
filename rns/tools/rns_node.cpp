// rns-node: runs the stack from a configuration directory, announces destinations and waits for
// paths, printing one line per event:
//   destination <hex>          our own destination
//   announce <hex> hops=<n>    a valid announce heard
//   path <hex> hops=<n>        the requested path was found
#include "rns/destination.hpp"
#include "rns/reticulum.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: rns-node --config DIR [--identity FILE] [--announce APP.ASPECT...] [--announce-every SECONDS]\n"
    "                [--path HASH] [--timeout SECONDS]\n";

struct Options {
  std::filesystem::path config;
  std::optional<std::filesystem::path> identity;
  std::vector<std::string> announce;
  std::optional<double> announce_every;
  std::optional<rns::Bytes> path;
  double timeout = 15;
};

std::optional<double> positive_seconds(const std::string& text) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    if (used != text.size() || !(v > 0) || v > 1e9) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "app.aspect.more" → app and aspects; nullopt unless there are at least two non-empty parts.
std::optional<std::pair<std::string, std::vector<std::string>>> split_name(const std::string& dotted) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = dotted.find('.', start);
    parts.push_back(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (parts.back().empty()) return std::nullopt;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  std::string app = parts.front();
  parts.erase(parts.begin());
  return std::make_pair(app, parts);
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  bool have_config = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;  // every option takes a value
    const std::string value = argv[++i];
    if (arg == "--config") {
      o.config = value;
      have_config = !value.empty();
    } else if (arg == "--identity") {
      o.identity = value;
    } else if (arg == "--announce") {
      if (!split_name(value)) return std::nullopt;
      o.announce.push_back(value);
    } else if (arg == "--announce-every") {
      o.announce_every = positive_seconds(value);
      if (!o.announce_every) return std::nullopt;
    } else if (arg == "--path") {
      try {
        o.path = rns::from_hex(value);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (o.path->size() != rns::kDestinationHashLength) return std::nullopt;
    } else if (arg == "--timeout") {
      auto t = positive_seconds(value);
      if (!t) return std::nullopt;
      o.timeout = *t;
    } else {
      return std::nullopt;
    }
  }
  if (!have_config) return std::nullopt;
  return o;
}

std::mutex out_mu;
void print_line(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

rns::Identity load_or_create(const std::filesystem::path& file) {
  if (std::filesystem::exists(file)) return rns::Identity::load(file);
  rns::Identity fresh = rns::Identity::generate();
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  fresh.save(file);
  return fresh;
}

int run(const Options& o, const sigset_t& stop_signals) {
  using Clock = std::chrono::steady_clock;
  rns::Reticulum stack(o.config);
  for (const std::string& skipped : stack.skipped_interfaces()) std::cerr << "interface skipped: " << skipped << "\n";
  rns::Transport& transport = stack.transport();

  transport.add_announce_handler({std::nullopt, true, [](const rns::ValidatedAnnounce& a, unsigned hops) {
                                    print_line("announce " + rns::to_hex(a.destination_hash) +
                                               " hops=" + std::to_string(hops));
                                  }});

  std::vector<rns::Bytes> own;
  if (!o.announce.empty()) {
    const rns::Identity identity = load_or_create(o.identity.value_or(stack.storage().identities / "rns-node"));
    for (const std::string& dotted : o.announce) {
      auto [app, aspects] = *split_name(dotted);
      auto destination = std::make_shared<rns::Destination>(identity, rns::Direction::In,
                                                            rns::DestinationType::Single, app, aspects);
      transport.register_destination(destination);
      own.push_back(destination->hash());
      print_line("destination " + destination->hexhash());
    }
    for (const auto& hash : own) transport.announce(hash);
  }

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
  const auto announce_period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.announce_every.value_or(0)));
  auto next_announce = started + announce_period;
  auto last_request = Clock::time_point{};
  constexpr auto kRequestAgain = std::chrono::seconds(5);

  for (;;) {
    const auto now = Clock::now();
    if (o.path) {
      if (auto hops = transport.hops_to(*o.path)) {
        print_line("path " + rns::to_hex(*o.path) + " hops=" + std::to_string(*hops));
        return 0;
      }
      if (now >= deadline) return 1;
      if (now - last_request >= kRequestAgain) {
        transport.request_path(*o.path);
        last_request = now;
      }
    }
    if (o.announce_every && now >= next_announce) {
      for (const auto& hash : own) transport.announce(hash);
      next_announce = now + announce_period;
    }
    timespec wait{0, 100'000'000};
    if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_args(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Every thread started from here on leaves SIGINT/SIGTERM to the main loop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(*options, stop_signals);
  } catch (const std::exception& e) {
    std::cerr << "rns-node: " << e.what() << "\n";
    return 1;
  }
}
