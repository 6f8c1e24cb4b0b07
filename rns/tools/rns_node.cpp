// rns-node: runs the stack from a configuration directory, announces destinations, answers
// requests on them, waits for paths and makes one request, printing one line per event:
//   destination <hex>          our own destination
//   announce <hex> hops=<n>    a valid announce heard
//   path <hex> hops=<n>        the requested path was found
//   link <hex> established     the link for --request is up (its link id)
//   response <json>            the response to --request, as one line of JSON
#include "rns/destination.hpp"
#include "rns/link.hpp"
#include "rns/reticulum.hpp"
#include "rns/thread_annotations.hpp"
#include "rns/value.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: rns-node --config DIR [--identity FILE] [--announce APP.ASPECT...] [--announce-every SECONDS]\n"
    "                [--serve PATH=FILE...] [--path HASH] [--timeout SECONDS]\n"
    "                [--request HASH --request-path PATH [--data JSON] [--link-mtu N] [--app APP.ASPECT]]\n";

// Link MTUs a user may ask for: the smallest a link works with up to what signalling carries.
constexpr std::size_t kMinLinkMtu = 128;
// 21 one-bits, or 2,097,151 bytes.
constexpr std::size_t kMaxLinkMtu = 0x1FFFFF;
// Largest response we take for --request.
constexpr std::size_t kMaxResponseSize = 64u * 1024 * 1024;

struct Served {
  std::string path;
  std::filesystem::path file;
};

// parse_args() checks the combinations before it returns this, so run() and request_once()
// dereference the request fields and the split names without testing them again.
struct Options {
  std::filesystem::path config;
  std::optional<std::filesystem::path> identity;
  std::vector<std::string> announce;
  std::optional<double> announce_every;
  std::vector<Served> serve;
  std::optional<rns::Bytes> path;
  std::optional<rns::Bytes> request;
  std::optional<std::string> request_path;
  nlohmann::ordered_json data;  // null unless --data
  std::optional<std::size_t> link_mtu;
  std::optional<std::string> app;
  // In seconds. It limits --path and --request; with neither, run() goes on until a stop signal.
  double timeout = 15;
};

// Text that from_hex() rejects by throwing and a hash of the wrong length both end as nullopt.
std::optional<rns::Bytes> destination_hash(const std::string& text) {
  try {
    rns::Bytes hash = rns::from_hex(text);
    if (hash.size() == rns::kDestinationHashLength) return hash;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::size_t> link_mtu(const std::string& text) {
  // Nine digits at most keep std::stoul from overflowing. The digit check refuses signs and
  // spaces, which std::stoul would accept.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::size_t v = std::stoul(text);
  if (v < kMinLinkMtu || v > kMaxLinkMtu) return std::nullopt;
  return v;
}

std::optional<double> positive_seconds(const std::string& text) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    // std::stod stops at the first character it cannot use, so "5s" gives used = 1 for a length of
    // 2 and is refused. !(v > 0) also catches NaN. The upper limit keeps seconds() in range: 1e9 s
    // is 1e18 ns, which fits in 64 bits.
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
    // Refuses "", ".a", "a." and "a..b". A plain "a" gets past this and fails the count of two
    // below.
    if (parts.back().empty()) return std::nullopt;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  std::string app = parts.front();
  parts.erase(parts.begin());
  return std::make_pair(app, parts);
}

// Reads the arguments as option and value pairs, then checks which options fit together.
// --announce and --serve add up when repeated; for the others the last value wins. The argument
// after an option is taken as its value even if it begins with dashes. nullopt makes main() print
// the usage text.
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
      o.path = destination_hash(value);
      if (!o.path) return std::nullopt;
    } else if (arg == "--serve") {
      // Splits at the first '=', so the file name may contain more of them: "/a=b=c.json" serves
      // b=c.json under /a. Both sides must be non-empty.
      const std::size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == value.size()) return std::nullopt;
      o.serve.push_back({value.substr(0, eq), value.substr(eq + 1)});
    } else if (arg == "--request") {
      o.request = destination_hash(value);
      if (!o.request) return std::nullopt;
    } else if (arg == "--request-path") {
      if (value.empty()) return std::nullopt;
      o.request_path = value;
    } else if (arg == "--data") {
      // Exceptions are switched off, so bad JSON comes back as a discarded value.
      o.data = nlohmann::ordered_json::parse(value, nullptr, false);
      if (o.data.is_discarded()) return std::nullopt;
    } else if (arg == "--link-mtu") {
      o.link_mtu = link_mtu(value);
      if (!o.link_mtu) return std::nullopt;
    } else if (arg == "--app") {
      if (!split_name(value)) return std::nullopt;
      o.app = value;
    } else if (arg == "--timeout") {
      auto t = positive_seconds(value);
      if (!t) return std::nullopt;
      o.timeout = *t;
    } else {
      return std::nullopt;
    }
  }
  if (!have_config) return std::nullopt;
  if (!o.serve.empty() && o.announce.empty()) return std::nullopt;  // nothing to serve on
  const bool requesting = o.request || o.request_path;
  // A request needs the hash, the path and a name to check the hash against: --app, or else the
  // first --announce.
  if (requesting && (!o.request || !o.request_path || (!o.app && o.announce.empty()))) return std::nullopt;
  // These options have no use without a request. A literal `--data null` counts the same as no
  // --data.
  if (!requesting && (!o.data.is_null() || o.link_mtu || o.app)) return std::nullopt;
  // --path ends the program once the path is found, which would leave no room for the request.
  if (requesting && o.path) return std::nullopt;
  return o;
}

// JSON → structured value: objects become maps with text keys (in their order), arrays lists.
rns::Value to_value(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      rns::Value::Map map;
      map.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) map.emplace_back(rns::Value(it.key()), to_value(it.value()));
      return rns::Value(std::move(map));
    }
    case nlohmann::ordered_json::value_t::array: {
      rns::Value::List list;
      list.reserve(j.size());
      for (const auto& e : j) list.push_back(to_value(e));
      return rns::Value(std::move(list));
    }
    case nlohmann::ordered_json::value_t::string: return rns::Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::number_unsigned: return rns::Value(j.get<std::uint64_t>());
    // The parser stores non-negative integers as unsigned and negative ones as signed, so keeping
    // the two cases apart preserves the full 64-bit range of each.
    case nlohmann::ordered_json::value_t::number_integer: return rns::Value(static_cast<long long>(j.get<std::int64_t>()));
    case nlohmann::ordered_json::value_t::number_float: return rns::Value(j.get<double>());
    case nlohmann::ordered_json::value_t::boolean: return rns::Value(j.get<bool>());
    // JSON null ends up here and becomes nil, which is also what a request without --data sends.
    default: return rns::Value();
  }
}

// Structured value → JSON; byte strings become hex text, map keys that are not text their JSON.
nlohmann::ordered_json to_json(const rns::Value& v) {
  using K = rns::Value::Kind;
  switch (v.kind()) {
    case K::Nil: return nullptr;
    case K::Bool: return *v.as_bool();
    case K::Int: return *v.as_int();
    case K::UInt: return *v.as_uint();
    case K::Float: return *v.as_float();
    case K::Text: return *v.as_text();
    case K::Bytes: return rns::to_hex(*v.as_bytes());
    case K::List: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& e : *v.as_list()) out.push_back(to_json(e));
      return out;
    }
    case K::Map: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [key, value] : *v.as_map()) {
        nlohmann::ordered_json k = to_json(key);
        // JSON object keys must be text. The integer key 5 is dumped as "5", while a byte string
        // key is already hex text after to_json() and is used as it is.
        out[k.is_string() ? k.get<std::string>() : k.dump()] = to_json(value);
      }
      return out;
    }
  }
  return nullptr;
}

std::string one_line(const rns::Value& v) {
  // Without indentation the dump has no line breaks, and those inside strings are escaped, so each
  // response stays on one line. Invalid UTF-8 is replaced instead of throwing.
  return to_json(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The contents of one --serve file as a value, parsed once and again only when the file changes:
// a different modification time, size or inode (a file replaced by rename) means a new version.
// Safe on many threads; a file that is missing or not JSON gives nullopt until it changes.
class ServedFile {
 public:
  explicit ServedFile(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<rns::Value> value() {
    // The version is read before the contents. If the file changes while load() runs, the stored
    // version is the older one, so the next call sees a difference and loads again.
    const std::optional<Version> now = version_of(file_);
    rns::MutexLock lock(mutex_);
    if (!now) {
      // Forgetting the old contents makes the file load afresh when it comes back, even with the
      // same version.
      cached_.reset();
      return std::nullopt;
    }
    // Loading happens under the lock, so threads that ask at the same moment share one parse. A
    // failed load is cached as well, which spares a broken file from being parsed on each request.
    if (!cached_ || cached_->version != *now) cached_ = Cached{*now, load(file_)};
    return cached_->value;
  }

 private:
  struct Version {
    std::int64_t mtime_ns;
    std::uintmax_t size;
    std::uintmax_t inode;
    bool operator==(const Version&) const = default;
  };
  struct Cached {
    Version version;
    std::optional<rns::Value> value;  // nullopt: not readable JSON
  };

  static std::optional<Version> version_of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns become 2,000,000,005.
    return Version{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::uintmax_t>(st.st_size), static_cast<std::uintmax_t>(st.st_ino)};
  }
  static std::optional<rns::Value> load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const auto json = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return to_value(json);
  }

  // Never changes after construction, so value() can read it before taking the lock.
  const std::filesystem::path file_;
  rns::Mutex mutex_;
  std::optional<Cached> cached_ GUARDED_BY(mutex_);
};

// The handler for one --serve PATH=FILE: answers with the JSON in FILE as it was last parsed.
rns::RequestHandler serve_file(const Served& served) {
  rns::RequestHandler handler;
  handler.path = served.path;
  handler.policy = rns::AllowPolicy::All;
  // Held by shared_ptr so that copies of this lambda share one cache and one mutex.
  handler.generator = [file = std::make_shared<ServedFile>(served.file),
                       name = served.file](const rns::RequestContext& request) -> std::optional<rns::Value> {
    auto value = file->value();
    if (!value) std::cerr << "rns-node: cannot answer " << request.path << ": " << name.string() << " is not readable JSON\n";
    return value;
  };
  return handler;
}

// Keeps lines whole when the announce handler prints at the same time as the main thread.
rns::Mutex out_mu;
void print_line(const std::string& line) {
  rns::MutexLock lock(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushed after each line, so a program reading the output through a pipe sees each event at
  // once.
  std::fflush(stdout);
}

// Creates the identity on the first run and reuses it later, so the destination hashes stay the
// same between runs.
rns::Identity load_or_create(const std::filesystem::path& file) {
  if (std::filesystem::exists(file)) return rns::Identity::load(file);
  rns::Identity fresh = rns::Identity::generate();
  // A bare file name has an empty parent path, and then there is no directory to create.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  fresh.save(file);
  return fresh;
}

using Clock = std::chrono::steady_clock;

// Converts to whole clock ticks and drops the rest; with nanosecond ticks, 0.25 becomes
// 250,000,000.
Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Waits in short steps until `done` holds (true), or the deadline passes or a stop signal comes
// (false). `every` runs before each step. The steps are short (5 ms) so that a timed request
// measures the exchange, not the polling.
template <typename Done, typename Every>
bool wait_for(Clock::time_point deadline, const sigset_t& stop_signals, Done done, Every every) {
  for (;;) {
    // Tested before the deadline, so a condition that already holds counts as success even when
    // the time is up.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    every();
    timespec wait{0, 5'000'000};
    // Serves as both the sleep and the check for a stop signal: it returns the signal number, or
    // -1 when the 5 ms run out. The signals must be blocked for this to work, which main() sees
    // to.
    if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) return false;
  }
}

// Returns the exit code as well, so a caller can report and leave in one statement.
int fail(const std::string& reason) {
  std::cerr << "rns-node: " << reason << "\n";
  return 1;
}

// --request: a path, a link, one request and its response.
int request_once(rns::Transport& transport, const Options& o, Clock::time_point deadline,
                 const sigset_t& stop_signals) {
  const rns::Bytes& hash = *o.request;
  const std::string hex = rns::to_hex(hash);
  auto last_request = Clock::time_point{};
  const bool found = wait_for(
      deadline, stop_signals, [&] { return transport.has_path(hash); },
      [&] {
        // last_request starts at the clock's zero point, so the first step normally asks at once;
        // after that the request is repeated every five seconds until a path appears.
        if (Clock::now() - last_request >= std::chrono::seconds(5)) {
          transport.request_path(hash);
          last_request = Clock::now();
        }
      });
  if (!found) return fail("no path to " + hex);
  auto identity = transport.identities().recall(hash);
  if (!identity) return fail("no identity known for " + hex);
  const std::string name = o.app ? *o.app : o.announce.front();
  auto [app, aspects] = *split_name(name);
  const rns::Destination destination(*identity, rns::Direction::Out, rns::DestinationType::Single, app, aspects);
  // The destination is rebuilt from the recalled identity and the name, and its hash must match
  // the one requested. A wrong --app is therefore caught before a link is opened.
  if (destination.hash() != hash) return fail(hex + " is not a " + name + " destination");

  rns::LinkOptions options;
  // Without --link-mtu, the link goes as large as the interface allows.
  options.mtu = o.link_mtu.value_or(kMaxLinkMtu);
  // The path may have turned up right at the deadline, leaving zero or negative time, so at least
  // 1 ms is passed on.
  options.establishment_timeout = std::max(deadline - Clock::now(), Clock::duration(std::chrono::milliseconds(1)));
  auto link = rns::Link::open(transport, destination, {}, options);
  // The result is not needed: a timeout, a stop signal and a closed link all leave a status other
  // than Active, which is tested next.
  wait_for(
      deadline, stop_signals,
      [&] { return link->status() == rns::LinkStatus::Active || link->status() == rns::LinkStatus::Closed; }, [] {});
  if (link->status() != rns::LinkStatus::Active) {
    link->teardown();
    return fail("no link to " + hex);
  }
  print_line("link " + rns::to_hex(link->link_id()) + " established");

  rns::RequestCallbacks callbacks;
  callbacks.max_response_size = kMaxResponseSize;
  const auto left = std::max(deadline - Clock::now(), Clock::duration(std::chrono::milliseconds(1)));
  auto receipt = link->request(*o.request_path, to_value(o.data), std::move(callbacks), left);
  // Waits one second longer than the time given to the request, so the receipt can conclude
  // through its own timeout first.
  wait_for(deadline + std::chrono::seconds(1), stop_signals, [&] { return receipt->concluded(); }, [] {});
  // Status and response are both read before teardown, so closing the link cannot affect what is
  // reported.
  const auto status = receipt->status();
  const auto response = receipt->response();
  link->teardown();
  if (status != rns::RequestReceipt::Status::Ready || !response)
    return fail("no response for " + *o.request_path + " from " + hex);
  print_line("response " + one_line(*response));
  return 0;
}

// Ends with 0 when the path is found or a stop signal arrives in the main loop, and with 1 when
// --path runs out of time. The stack is declared first, so it outlives the listeners created
// below.
int run(const Options& o, const sigset_t& stop_signals) {
  rns::Reticulum stack(o.config);
  for (const std::string& skipped : stack.skipped_interfaces()) std::cerr << "interface skipped: " << skipped << "\n";
  rns::Transport& transport = stack.transport();

  transport.add_announce_handler({std::nullopt, true, [](const rns::ValidatedAnnounce& a, unsigned hops) {
                                    print_line("announce " + rns::to_hex(a.destination_hash) +
                                               " hops=" + std::to_string(hops));
                                  }});

  std::vector<rns::Bytes> own;
  std::vector<std::shared_ptr<rns::LinkListener>> listeners;  // accept links while they live
  if (!o.announce.empty()) {
    // All announced names share this one identity, so their destinations differ only by name.
    const rns::Identity identity = load_or_create(o.identity.value_or(stack.storage().identities / "rns-node"));
    for (const std::string& dotted : o.announce) {
      auto [app, aspects] = *split_name(dotted);
      auto destination = std::make_shared<rns::Destination>(identity, rns::Direction::In,
                                                            rns::DestinationType::Single, app, aspects);
      transport.register_destination(destination);
      own.push_back(destination->hash());
      if (!o.serve.empty()) {
        auto listener = rns::Link::listen(transport, destination);
        // serve_file() is called once per destination and file, so each listener has its own
        // cached copy.
        for (const Served& served : o.serve) listener->register_request_handler(serve_file(served));
        listeners.push_back(std::move(listener));
      }
      print_line("destination " + destination->hexhash());
    }
    // Announces only after every destination is registered and listening, so a peer that reacts at
    // once finds its handlers in place.
    for (const auto& hash : own) transport.announce(hash);
  }

  const auto started = Clock::now();
  const auto deadline = started + seconds(o.timeout);
  // From here the request decides the exit code; the periodic announces below do not run in this
  // mode.
  if (o.request) return request_once(transport, o, deadline, stop_signals);
  const auto announce_period = seconds(o.announce_every.value_or(0));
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
      // Comes after the lookup, so a path that arrives in the last step still counts. Without
      // --path the timeout is not looked at.
      if (now >= deadline) return 1;
      if (now - last_request >= kRequestAgain) {
        transport.request_path(*o.path);
        last_request = now;
      }
    }
    if (o.announce_every && now >= next_announce) {
      for (const auto& hash : own) transport.announce(hash);
      // Counted from now, not from the missed time, so a delay does not lead to a burst of
      // catch-up announces.
      next_announce = now + announce_period;
    }
    // 100 ms is the longest pause between checks for a path or a due announce.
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
  // New threads inherit this mask. A blocked signal stays pending until sigtimedwait() collects
  // it, instead of ending the process by its default action.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a closed pipe or socket then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Exceptions thrown while the stack starts or an identity is loaded end up below as exit code
    // 1, apart from the 2 for wrong usage.
    return run(*options, stop_signals);
  } catch (const std::exception& e) {
    std::cerr << "rns-node: " << e.what() << "\n";
    return 1;
  }
}
