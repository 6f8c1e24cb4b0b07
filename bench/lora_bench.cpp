// Two programs joined by the simulated LoRa radio (tests/support/simulated_radio): one air at
// 1,200 bit/s, half-duplex, MTU 500, 5% of frames lost (seeded). A shares 1,000 pages; B
// subscribes to A and syncs. Printed, each with the bytes put on the air during it:
//   subscribe     POST /subscriptions/add until its answer (goal: under 30 s)
//   first sync    "sync now" until done:1000, against the list's bytes on air: its compressed
//                 size × 8 / bit rate (goal: completes, within 1.5× of that)
//   partial sync  after A changed 10 pages, "sync now" until done:10 (goal: under 60 s)
// A step that fails says so, with the time it took and the status it ended with, and the steps
// that need it are not run. Usage: lora_bench [pages] [loss]   (defaults: 1000 0.05)
#include <bzlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared_list.hpp"
#include "store/sqlite.hpp"
#include "support/browser.hpp"
#include "support/program.hpp"
#include "support/simulated_radio.hpp"

using namespace bracken::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr double BITRATE = 1200;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "lora_bench: %s\n", what.c_str());
  std::exit(1);
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::size_t bz2_size(const std::string& text) {
  std::vector<char> out(text.size() + text.size() / 100 + 600);
  unsigned int len = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(text.data()), static_cast<unsigned int>(text.size()),
                               9, 0, 0) != BZ_OK)
    return text.size();
  return len;
}

std::unique_ptr<Program> start(const fs::path& home) {
  auto p = Program::start_server({}, home);
  if (!p) fail("bracken did not start");
  return p;
}

// What the air carried between two readings.
struct Air {
  const SimulatedRadio& radio;
  SimulatedRadio::Stats at;
  explicit Air(const SimulatedRadio& r) : radio(r), at(r.stats()) {}
  std::string since() const {
    const auto now = radio.stats();
    char text[160];
    std::snprintf(text, sizeof text, "%llu bytes on air in %llu frames (%llu lost), air busy %.1f s",
                  static_cast<unsigned long long>(now.bytes - at.bytes),
                  static_cast<unsigned long long>(now.frames - at.frames),
                  static_cast<unsigned long long>(now.lost - at.lost), now.air_seconds - at.air_seconds);
    return text;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double loss = argc > 2 ? std::atof(argv[2]) : 0.05;
  SimulatedRadio::Options options;
  options.bitrate = BITRATE;
  options.loss = loss;
  options.seed = 25;
  SimulatedRadio radio(options);

  TempDir home_a, home_b;
  const std::string config = std::string(ISOLATED_RNS_CONFIG) + radio.config_section("LoRa");
  write(home_a.path() / "rns" / "config", config);
  write(home_b.path() / "rns" / "config", config);
  auto a_start = std::async(std::launch::async, [&] { return start(home_a.path()); });
  auto b_start = std::async(std::launch::async, [&] { return start(home_b.path()); });
  auto a = a_start.get();
  auto b = b_start.get();
  const auto hash_line = a->wait_for_line_starting("Destination hash: <");
  if (!hash_line) fail("no destination hash from A");
  const std::string pretty = hash_line->substr(18, 34);

  bracken::bench::fill_shared_list(a->home() / ".bracken" / "index.db", pages,
                                   {"river", "notes", "garden", "linux", "recipes", "maps", "audio", "history",
                                    "physics", "poems", "bicycles", "radio", "weaving", "tea"},
                                   7);
  Browser a_web(a->port()), b_web(b->port());
  const std::string list = a_web.get("/api/sites").body;
  const std::size_t compressed = bz2_size(list);
  const double list_air = static_cast<double>(compressed) * 8.0 / BITRATE;
  std::printf("radio: %.0f bit/s, %.0f%% of frames lost; A shares %d pages: %zu bytes of JSON, %zu compressed, "
              "%.1f s on air\n",
              BITRATE, loss * 100, pages, list.size(), compressed, list_air);
  std::fflush(stdout);

  // Both modems set up: until then nothing reaches the air.
  const auto setup = Clock::now();
  while (radio.stats().radios_on < 2) {
    if (seconds_since(setup) > 60) fail("the simulated modems were not both set up within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // ---- Subscribe ----
  Air air_subscribe(radio);
  auto t = Clock::now();
  const HttpReply subscribed = b_web.follow(b_web.post("/subscriptions/add", {{"dest_hash", pretty}}));
  const double subscribe_s = seconds_since(t);
  const bool ok_subscribe = subscribed.body.find("Subscribed to fern.") != std::string::npos;
  std::printf("subscribe: %s in %.1f s (goal < 30 s); %s\n", ok_subscribe ? "done" : "FAILED", subscribe_s,
              air_subscribe.since().c_str());
  std::fflush(stdout);
  if (!ok_subscribe) {
    std::printf("first sync, partial sync: not run (no subscription)\n");
    return 1;
  }

  bracken::store::Connection b_db(b->home() / ".bracken" / "index.db");
  const std::string id = std::to_string(b_db.query_one<std::int64_t>("SELECT id FROM subscriptions").value_or(0));
  const std::string status_key = "sync_status_" + id;
  // "sync now" and the status it ends with ("done:<n>", "error:...", or "" when it did not end).
  auto sync = [&](double limit_s, double& took) {
    const auto start_at = Clock::now();
    if (b_web.post("/subscriptions/sync/" + id, {}).status != 302) fail("sync now did not redirect");
    std::string status;
    for (;;) {
      b_db.commit();  // a fresh read each time
      status = b_db.query_one<std::string>("SELECT value FROM settings WHERE key = ?", status_key).value_or("");
      if (status.starts_with("error:") || status.starts_with("done:")) break;
      if (seconds_since(start_at) > limit_s) {
        status = "still running: " + status;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    took = seconds_since(start_at);
    return status;
  };

  // ---- First full sync ----
  Air air_first(radio);
  double first_s = 0;
  const std::string first = sync(900, first_s);
  const bool ok_first = first == "done:" + std::to_string(pages);
  std::printf("first sync: %s in %.1f s; %.2f× the list's %.1f s on air (goal: completes, < 1.5×); %s\n",
              ok_first ? "done" : ("FAILED (" + first + ")").c_str(), first_s, first_s / list_air, list_air,
              air_first.since().c_str());
  std::fflush(stdout);
  if (!ok_first) {
    std::printf("partial sync: not run (no first sync)\n");
    return 1;
  }

  // ---- Partial sync: 10 pages changed on A ----
  {
    bracken::store::Connection a_db(a->home() / ".bracken" / "index.db");
    a_db.run("UPDATE pages SET title = title || ' (edited)', last_modified = strftime('%Y-%m-%dT%H:%M:%S','now') "
             "WHERE id >= 1 AND id < 11");
    a_db.commit();
  }
  // An answer offers again what changed in the second its `since` names: sync a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string since = b_db.query_one<std::string>("SELECT watermark FROM subscriptions").value_or("");
  const std::size_t partial_bytes = a_web.get("/api/sites?since=" + since).body.size();
  Air air_partial(radio);
  double partial_s = 0;
  const std::string partial = sync(300, partial_s);
  const bool ok_partial = partial == "done:10";
  std::printf("partial sync of 10 changed pages (%zu bytes of JSON): %s in %.1f s (goal < 60 s); %s\n", partial_bytes,
              ok_partial ? "done" : ("FAILED (" + partial + ")").c_str(), partial_s, air_partial.since().c_str());
  return ok_partial ? 0 : 1;
}
