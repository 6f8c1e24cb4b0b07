// The dispatch pool: lanes, their order, and how stop() drains and refuses.
#include "http/dispatch_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.hpp"

namespace bracken::http {
namespace {

using namespace std::chrono_literals;

Request get(std::string path) {
  Request r;
  r.path = std::move(path);
  return r;
}

Lane by_prefix(const Request& r) { return r.path.starts_with("/slow") ? Lane::slow : Lane::quick; }

// What the handlers saw, in the order they started, and a gate that "/slow/block" waits on.
// Shared, so that a handler still blocked when a test ends cannot outlive what it touches.
struct Handlers {
  std::mutex mutex;
  std::vector<std::string> started;
  testing::Gate gate;

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return started;
  }
};

// The handler keeps its Handlers alive: a worker detached by stop() may run it after the test.
DispatchFn handler_fn(std::shared_ptr<Handlers> h) {
  return [h](const Request& r) {
    {
      std::lock_guard lock(h->mutex);
      h->started.push_back(r.path);
    }
    if (r.path.ends_with("/block")) h->gate.pass();
    if (r.path == "/fail") throw std::runtime_error("handler failed");
    Response response;
    response.body = r.path;
    return response;
  };
}

// A quick request is answered while every slow thread is held and more slow requests queue;
// the slow ones then start in the order they were submitted, and none is refused.
TEST(DispatchPool, QuickNeverWaitsForSlowAndEachLaneKeepsItsOrder) {
  auto handlers = std::make_shared<Handlers>();
  DispatchPool pool(handler_fn(handlers), by_prefix, PoolSizes{1, 2});
  std::vector<std::future<Response>> slow;
  slow.push_back(pool.submit(get("/slow/0/block")));
  slow.push_back(pool.submit(get("/slow/1/block")));
  ASSERT_TRUE(handlers->gate.wait_for_arrivals(2));
  for (int i = 2; i < 6; ++i) slow.push_back(pool.submit(get("/slow/" + std::to_string(i))));

  // Both slow threads are blocked and four slow requests wait: the quick lane still answers.
  auto quick = pool.submit(get("/quick"));
  ASSERT_EQ(quick.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(quick.get().body, "/quick");
  EXPECT_EQ(handlers->gate.arrived(), 2);  // answered before the blockers were released

  handlers->gate.open();
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(slow[i].wait_for(20s), std::future_status::ready);
    EXPECT_EQ(slow[i].get().status, 200);
  }
  const auto seen = handlers->seen();
  std::vector<std::string> queued_order;
  for (const auto& path : seen)
    if (path.starts_with("/slow/") && !path.ends_with("/block")) queued_order.push_back(path);
  EXPECT_EQ(queued_order, (std::vector<std::string>{"/slow/2", "/slow/3", "/slow/4", "/slow/5"}));
}

// The quick lane runs as many requests at once as it has threads.
TEST(DispatchPool, QuickLaneRunsRequestsSideBySide) {
  auto handlers = std::make_shared<Handlers>();
  DispatchPool pool(handler_fn(handlers), by_prefix, PoolSizes{3, 1});
  std::vector<std::future<Response>> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.submit(get("/q" + std::to_string(i) + "/block")));
  // Only possible if all three are inside their handlers at the same time.
  EXPECT_TRUE(handlers->gate.wait_for_arrivals(3));
  handlers->gate.open();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
}

TEST(DispatchPool, HandlerFailureReachesTheCaller) {
  auto handlers = std::make_shared<Handlers>();
  DispatchPool pool(handler_fn(handlers));
  auto answer = pool.submit(get("/fail"));
  try {
    answer.get();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "handler failed");
  }
}

// stop() waits for a running request, and refuses what comes after it has begun.
TEST(DispatchPool, StopDrainsRunningRequestsAndRefusesNewOnes) {
  auto handlers = std::make_shared<Handlers>();
  DispatchPool pool(handler_fn(handlers), by_prefix, PoolSizes{1, 1});
  auto running = pool.submit(get("/slow/block"));
  ASSERT_TRUE(handlers->gate.wait_for_arrivals(1));
  std::thread stopper([&] { pool.stop(30s); });
  // Once stopping, a new request is refused (one submitted just before is answered normally).
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !refused && std::chrono::steady_clock::now() < until;) {
    try {
      pool.submit(get("/quick")).get();
    } catch (const DispatchRefused&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);  // still held, not given up
  handlers->gate.open();
  stopper.join();
  EXPECT_EQ(running.get().body, "/slow/block");
}

// A handler still running when the drain ends is given up: its caller is answered with a
// refusal, queued requests too, and stop() returns without waiting for the handler.
TEST(DispatchPool, DrainEndRefusesWhatIsLeft) {
  auto handlers = std::make_shared<Handlers>();
  auto pool = std::make_unique<DispatchPool>(handler_fn(handlers), by_prefix, PoolSizes{1, 1});
  auto stuck = pool->submit(get("/slow/block"));
  ASSERT_TRUE(handlers->gate.wait_for_arrivals(1));
  auto queued = pool->submit(get("/slow/next"));
  pool->stop(50ms);
  EXPECT_THROW(stuck.get(), DispatchRefused);
  EXPECT_THROW(queued.get(), DispatchRefused);
  pool.reset();
  // The detached worker finishes its handler and drops the result; `handlers` outlives it.
  handlers->gate.open();
  EXPECT_EQ(handlers->seen(), (std::vector<std::string>{"/slow/block"}));
}

}  // namespace
}  // namespace bracken::http
