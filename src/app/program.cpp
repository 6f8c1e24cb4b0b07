#include "app/program.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/ports.hpp"
#include "app/preload.hpp"
#include "app/rns_config.hpp"
#include "fetch/http_client.hpp"
#include "http/dispatch_pool.hpp"
#include "http/server.hpp"
#include "library/jobs.hpp"
#include "library/link_check.hpp"
#include "library/sync.hpp"
#include "mesh/client.hpp"
#include "mesh/nearby.hpp"
#include "semantic/index.hpp"
#include "semantic/index_saver.hpp"
#include "store/store.hpp"
#include "util/console.hpp"
#include "web/archive.hpp"
#include "web/dispatch.hpp"

namespace bracken::app {

namespace {

bool exposes_all_interfaces(const std::string& bind_host) { return bind_host == "0.0.0.0" || bind_host == "::"; }

// Runs one step of a stop; a failure is reported and the stop goes on with the next step.
template <typename Step>
void stop_step(const char* what, Step step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    util::say(fmt::format("Stop: {} failed: {}", what, e.what()));
  } catch (...) {
    util::say(fmt::format("Stop: {} failed", what));
  }
}

// Asks the syncs and subscription fetches to stop at their next safe point and joins them, on
// a thread of its own, so that the caller can stop the mesh stack they may be waiting on
// meanwhile. The future is ready once they have ended.
std::future<void> stop_syncs_in_background() {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  std::thread([ended] {
    try {
      library::stop_syncs();
    } catch (...) {
      // Reported by the waiter as not ended in time; nothing else to do here.
      return;
    }
    ended->set_value();
  }).detach();
  return done;
}

}  // namespace

Program::Program(Options options) : options_(std::move(options)) {}

Program::~Program() { stop(); }

void Program::start() {
  started_ = true;
  try {
    // A previous run in this process may have cancelled them at its stop.
    fetch::resume_fetches();
    const int requested = options_.port != 0 ? options_.port : 8080;
    port_ = find_available_port(requested, options_.bind);
    http::GATEWAY_PORT = port_;

    pool_ = std::make_shared<store::Pool>();
    store::install_pool(pool_);
    store::init_db();

    const std::string transport_host = store::get_setting("transport_host", store::DEFAULT_TRANSPORT_HOST);
    // The settings page stores whatever was typed; a port that is not one must not end start-up.
    const TransportPort transport_port =
        parse_transport_port(store::get_setting("transport_port", store::DEFAULT_TRANSPORT_PORT));
    if (transport_port.warning) util::say(*transport_port.warning);

    // Loads the model and builds the vector index alongside the rest of start-up; its line may
    // come anywhere among the following ones.
    preload_stop_ = false;
    preload_ = std::thread(_preload_embeddings, &preload_stop_);
    // Writes the vector index in the background after it changes, and at the stop.
    index_saver_ = std::make_unique<semantic::IndexSaver>();

    // The configuration file and the stack use the same directory, RNS_CONFIG_DIR or ~/.reticulum.
    const std::filesystem::path config_dir = rns_config_dir();
    ensure_rns_config(config_dir, transport_host, transport_port.port);
    // Interfaces that cannot connect (no network, no name resolution) do not end start-up: they
    // keep trying in the background.
    // One pool runs every handler, for the browser and the mesh alike; the listener stops it.
    dispatch_ = std::make_shared<http::DispatchPool>(web::dispatch_request, web::request_lane);
    node_ = mesh::start_mesh_node(config_dir, mesh::through_pool(dispatch_));
    // Other instances' announces, for the subscriptions page's list of those nearby.
    mesh::listen_for_instances(*node_.stack, node_.destination->hash());
    // Gives the interfaces a moment to come up, so the announce reaches someone. It carries the
    // site name while sharing is on; the settings page announces again when either changes.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    mesh::announce_node(node_.stack, node_.destination->hash(),
                        mesh::announce_app_data(store::get_setting("sharing_enabled", "0") == "1",
                                                store::get_site_name()));
    // Written only when it changed, so that a start on a full disk has nothing to write here.
    if (store::get_setting("dest_hash") != node_.destination->hexhash())
      store::set_setting("dest_hash", node_.destination->hexhash());
    // The site-list client asks other nodes through this same stack.
    mesh::attach_stack(node_.stack);
    // The identity store never forgets a destination this instance subscribes to.
    library::pin_subscriptions();

    gateway_ = http::start_gateway(options_.bind, dispatch_);
  } catch (...) {
    stop_pieces(false);
    throw;
  }

  util::say("Bracken running!");
  if (exposes_all_interfaces(options_.bind)) {
    util::say(fmt::format("Open http://localhost:{} in your browser", port_));
    util::say(fmt::format(
        "WARNING: listening on {} \u2014 the web UI has no authentication. Anyone on your network can "
        "control this instance.",
        options_.bind));
  } else {
    util::say(fmt::format("Open http://{}:{} in your browser", options_.bind, port_));
  }
  util::say(fmt::format("Destination hash: {} (share this so friends can subscribe)", node_.destination->pretty()));

  // Imports cut off by the last stop go on where they were.
  try {
    imports_ = library::start_import_worker();
    library::install_import_runner(imports_.get());
    // Saved pages are visited again in the background, at a steady pace.
    link_checker_ = library::start_link_checker();
    library::install_link_checker(link_checker_.get());
  } catch (...) {
    stop_pieces(false);
    throw;
  }
}

void Program::stop() noexcept {
  if (!started_) return;
  stop_pieces(true);
}

void Program::stop_pieces(bool final_line) noexcept {
  started_ = false;

  // The listener first: no new request is taken; those in flight may finish (its drain time).
  // It stops the dispatch pool with it, which the mesh gate shares.
  if (gateway_) stop_step("the web interface", [&] { gateway_->stop(); });
  gateway_.reset();
  if (dispatch_) stop_step("the dispatch pool", [&] { dispatch_->stop(); });
  dispatch_.reset();

  // A restore stops between records and rolls back whole; an export is dropped. Their spool
  // files are anonymous and go with them.
  stop_step("the archive jobs", [] { web::stop_archive_jobs(); });

  // Imports stop between entries: the fetches in flight are cancelled and their entries stay
  // pending, to be fetched at the next start.
  if (imports_) {
    stop_step("the import worker", [&] {
      library::install_import_runner(nullptr);
      fetch::cancel_fetches();
      imports_->stop();
    });
    imports_.reset();
  }

  // The link checker stops between checks; a fetch in flight is cancelled and records nothing,
  // and a check the user asked for stays asked for the next start.
  if (link_checker_) {
    stop_step("the link checker", [&] {
      library::install_link_checker(nullptr);
      fetch::cancel_fetches();
      link_checker_->stop();
    });
    link_checker_.reset();
  }

  // Syncs are asked to stop first, so that they roll back rather than record a failure; one that
  // waits on the mesh returns once the stack has stopped, which saves the identities it learned.
  std::optional<std::future<void>> syncs;
  if (final_line || node_.stack) {
    try {
      syncs = stop_syncs_in_background();
    } catch (const std::exception& e) {
      util::say(fmt::format("Stop: the syncs failed: {}", e.what()));
    }
  }
  if (node_.stack) {
    stop_step("the mesh stack", [&] {
      mesh::attach_stack(nullptr);
      mesh::detach_announcer();
      node_.stack->stop();
    });
    node_ = {};
  }
  if (syncs && syncs->wait_for(SYNC_STOP_LIMIT) != std::future_status::ready)
    util::say(fmt::format("Stop: a sync still running after {} s is cut off; what it had not committed is "
                          "rolled back.",
                          SYNC_STOP_LIMIT.count()));

  preload_stop_ = true;
  if (preload_.joinable()) preload_.join();
  // Kept on disk before the checkpoint, so the next start loads it rather than rebuild.
  if (index_saver_) {
    index_saver_->stop();
    index_saver_.reset();
  }
  // The next run in this process loads its own index for its own database.
  stop_step("the vector index", [] { semantic::_clear_index(); });

  if (pool_) {
    stop_step("the write-ahead log checkpoint", [] {
      if (!store::checkpoint_wal()) util::say("Stop: the write-ahead log could not be emptied (still in use).");
    });
    store::install_pool(nullptr);
    pool_->close();
    pool_.reset();
  }

  if (final_line) util::say("Bracken stopped.");
}

void block_stop_signals() {
  // A shell that starts a program in the background has it ignore SIGINT; this program
  // handles both itself.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int first = 0;
  while (sigwait(&set, &first) != 0) {
  }
  // A second signal ends the process at once, whatever the stop is doing.
  std::thread([set] {
    int second = 0;
    while (sigwait(&set, &second) != 0) {
    }
    static constexpr char message[] = "Second signal: stopping at once.\n";
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, message, sizeof message - 1);
    std::_Exit(128 + second);
  }).detach();
  return first;
}

}  // namespace bracken::app
