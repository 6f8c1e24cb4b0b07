// The one owner of what lives as long as a run of the program: the connection pool, the model
// preload, the mesh node, the HTTP listener, the import worker and the link checker. start() creates them in the
// start-up order and installs them where the modules' own functions reach them (store::get_db,
// mesh::fetch_remote_sites, library::wake_import_worker); stop() stops them in reverse and
// uninstalls them, so that a process can run the program, stop it and run it again.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/cli.hpp"
#include "mesh/node.hpp"

namespace bracken::http {
class DispatchPool;
class GatewayServer;
}
namespace bracken::library {
class ImportRunner;
class LinkChecker;
}
namespace bracken::store {
class Pool;
}
namespace bracken::semantic {
class IndexSaver;
}

namespace bracken::app {

// How long a stop waits for running syncs and subscription fetches to reach their safe point
// once the mesh stack (which they wait on) has stopped. (Requests in flight get the listener's
// drain time, http::DRAIN_TIME.)
inline constexpr std::chrono::seconds SYNC_STOP_LIMIT{2};

class Program {
 public:
  explicit Program(Options options);
  ~Program();  // stop()
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs start-up in order: port, database, model preload, Reticulum configuration, mesh node
  // (with its 2-second wait and one announce), listener, start-up lines, import worker, link checker. Call
  // once. On a failure, undoes what it did (as stop() would, without the final line) and
  // throws: NoFreePortError, std::system_error when the listener cannot bind, store::Error,
  // mesh and configuration errors as their modules throw them.
  void start();

  // The port the listener is bound to; valid after start().
  int port() const { return port_; }

  // Stops in reverse order: the listener and its dispatch pool (requests in flight finish, up to
  // http::DRAIN_TIME), the archive jobs (a restore stops between records and rolls back whole; an
  // export is dropped), the import worker (between entries; fetches in flight are cancelled and
  // their entries stay pending), the syncs (asked to stop at their next safe point, rolling back
  // what they had not committed), the mesh stack (identities saved; a sync waiting on it returns),
  // the syncs' end (waited for up to SYNC_STOP_LIMIT), the preload, the kept vector index (written
  // when it changed), then checkpoints the write-ahead log, closes the pool and prints "Bracken
  // stopped.". Never throws; a failing step is reported on the console and the next one runs.
  // Idempotent; does nothing before start().
  void stop() noexcept;

 private:
  void stop_pieces(bool final_line) noexcept;

  const Options options_;
  int port_ = 0;

  // Owned between start() and stop(); touched only by the thread that calls them.
  bool started_ = false;
  std::shared_ptr<store::Pool> pool_;
  std::thread preload_;
  std::atomic<bool> preload_stop_{false};  // set at the stop: the preload's late work ends early
  std::unique_ptr<semantic::IndexSaver> index_saver_;  // writes the kept vector index
  std::shared_ptr<http::DispatchPool> dispatch_;  // for the listener and the mesh gate alike
  mesh::MeshNode node_;
  std::unique_ptr<http::GatewayServer> gateway_;
  std::unique_ptr<library::ImportRunner> imports_;
  std::unique_ptr<library::LinkChecker> link_checker_;
};

// Blocks SIGINT and SIGTERM on the calling thread and every thread it starts afterwards, so
// that they are taken only by wait_for_stop_signal(). Call first thing in main().
void block_stop_signals();
// Waits for SIGINT or SIGTERM and returns its number. A second one after it ends the process at
// once with status 128 + its number, whatever the stop is doing.
int wait_for_stop_signal();

}  // namespace bracken::app
