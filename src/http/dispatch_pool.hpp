// The threads that run the web interface's handlers. Every request, from the browser (through
// GatewayServer) or from the mesh (through the node's request gate), is submitted here and
// dispatched on one of two small pools:
//   - the quick lane: pages that only read or write the local database (search, lists, forms,
//     settings, progress pages, the shared site list);
//   - the slow lane: routes that may wait on the network or on long local work (adding a URL
//     fetches the page; browsing a friend's list asks the mesh).
// Which lane a request takes is decided by the LaneFn given at construction (the web module's
// route table knows; this module does not). Each lane has its own FIFO queue and its own
// threads, so a quick request never queues behind a slow one, and at most `slow` threads are
// ever tied up by slow requests. A full lane queues (never refuses) until stop().
//
// Thread-safety: every member function may be called from any thread at once. The DispatchFn
// is called on the pool's worker threads, up to quick + slow calls at the same time, so it and
// everything it reaches must be safe for concurrent callers. A worker runs one request from
// start to end: state kept per thread (the dispatcher's CSRF token) belongs to that request
// for as long as its handler runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/records.hpp"

namespace bracken::http {

using DispatchFn = std::function<http::Response(const http::Request&)>;

enum class Lane { quick, slow };
// Says which lane a request is dispatched on. Called on the submitting thread; must not block.
using LaneFn = std::function<Lane(const http::Request&)>;

struct PoolSizes {
  std::size_t quick = 4;
  std::size_t slow = 4;
};

// How one submitted request ended.
struct Outcome {
  enum class Kind {
    answered,  // `response` holds the handler's answer
    failed,    // the handler threw; `failure` holds its message
    refused,   // never dispatched, or given up at the end of stop()'s drain: answer 503
  };
  Kind kind = Kind::refused;
  http::Response response;
  std::string failure;
};
// Called exactly once per submitted request with its outcome: on the worker thread that ran it,
// or, for a refusal, on the thread that called submit() or stop(). Must not block for long and
// must not call back into the pool's stop().
using DoneFn = std::function<void(Outcome)>;

// What a future from submit(Request) throws when the request was refused.
class DispatchRefused : public std::runtime_error {
 public:
  DispatchRefused() : std::runtime_error("the server is stopping") {}
};

class DispatchPool {
 public:
  // Starts quick + slow worker threads (at least one of each). A null `lane` sends everything
  // down the quick lane.
  explicit DispatchPool(DispatchFn dispatch, LaneFn lane = nullptr, PoolSizes sizes = {});
  // stop() with no drain.
  ~DispatchPool();
  DispatchPool(const DispatchPool&) = delete;
  DispatchPool& operator=(const DispatchPool&) = delete;

  // Queues the request at the end of its lane; `done` receives the outcome. After stop() has
  // begun, `done` is called at once, on this thread, with a refusal.
  void submit(http::Request request, DoneFn done);
  // The same, as a future: it yields the handler's response, rethrows the handler's failure,
  // or throws DispatchRefused.
  std::future<http::Response> submit(http::Request request);

  // Refuses new requests, lets queued and running ones finish for at most `drain`, then refuses
  // what is still queued and gives up on what still runs (their `done` gets a refusal now; the
  // handler's late result is dropped). Joins every worker that is idle by then; a worker still
  // inside a handler cannot be interrupted and is detached: it finishes that handler, drops the
  // result and ends. Returns when all this is done. Callable from any thread, more than once
  // (later calls return at once); called from a worker thread, it does not wait for that worker.
  void stop(std::chrono::milliseconds drain = std::chrono::seconds(5));

  // Requests queued or running, for tests and the server's stop.
  std::size_t pending() const;

 private:
  struct State;
  // A worker's loop. Static: it reaches only the shared State, never the pool object, which a
  // detached worker may outlive.
  static void work(const std::shared_ptr<State>& s, std::size_t lane, std::size_t index);

  std::shared_ptr<State> state_;  // shared with the workers, so that a detached one stays safe
  std::vector<std::thread> workers_;
};

}  // namespace bracken::http
