#include "http/dispatch_pool.hpp"

#include "util/thread_annotations.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

namespace bracken::http {

namespace {

constexpr std::size_t LANES = 2;
std::size_t index_of(Lane lane) { return lane == Lane::quick ? 0 : 1; }

Outcome refusal() { return Outcome{}; }

}  // namespace

// Everything the workers touch. Shared by the pool and its workers, so that a worker detached by
// stop() while a handler still runs keeps what it needs alive after the pool is gone.
struct DispatchPool::State {
  struct Job {
    http::Request request;
    DoneFn done;
  };
  // One worker's request, from the moment it takes it until its `done` has returned.
  struct Slot {
    bool busy = false;        // inside the handler, or delivering
    bool delivering = false;  // calling `done`: stop() waits for it (it is short)
    bool abandoned = false;   // stop() gave up on it and answered it already
    DoneFn done;              // moved out by whoever answers the request
  };

  State(DispatchFn dispatch, LaneFn lane) : dispatch(std::move(dispatch)), lane(std::move(lane)) {}

  const DispatchFn dispatch;
  const LaneFn lane;

  mutable util::Mutex mutex;
  util::CondVar work_ready[LANES];                  // a job queued on that lane, or quit
  util::CondVar settled;                            // a worker became idle or finished delivering
  std::deque<Job> queue[LANES] GUARDED_BY(mutex);  // oldest first
  // One per worker, fixed in size after construction; a slot's fields change only under
  // `mutex` (each worker reaches its own slot through a reference, which the analysis cannot
  // follow, so the vector carries no annotation).
  std::vector<Slot> slots;
  std::size_t busy GUARDED_BY(mutex) = 0;  // slots with busy set
  bool stopping GUARDED_BY(mutex) = false;  // submit() refuses
  bool quit GUARDED_BY(mutex) = false;      // workers end once idle
};

void DispatchPool::work(const std::shared_ptr<State>& s, std::size_t lane, std::size_t index) {
  // A running request is only ever answered once: by this worker, or by stop() if it gave up.
  // `slot` stays valid: the slots vector never changes size after construction.
  auto& slot = s->slots[index];
  for (;;) {
    State::Job job;
    {
      util::MutexLock lock(s->mutex);
      s->work_ready[lane].wait(s->mutex, [&]() REQUIRES(s->mutex) { return s->quit || !s->queue[lane].empty(); });
      if (s->queue[lane].empty()) return;  // quit
      job = std::move(s->queue[lane].front());
      s->queue[lane].pop_front();
      slot.busy = true;
      slot.abandoned = false;
      slot.done = std::move(job.done);
      ++s->busy;
    }
    Outcome outcome;
    try {
      outcome.response = s->dispatch(job.request);
      outcome.kind = Outcome::Kind::answered;
    } catch (const std::exception& e) {
      outcome.kind = Outcome::Kind::failed;
      outcome.failure = e.what();
    } catch (...) {
      outcome.kind = Outcome::Kind::failed;
      outcome.failure = "unknown error";
    }
    DoneFn done;
    {
      util::MutexLock lock(s->mutex);
      if (!slot.abandoned) {
        done = std::move(slot.done);
        slot.delivering = true;
      }
    }
    if (done) {
      try {
        done(std::move(outcome));
      } catch (...) {
        // The receiver's own failure (out of memory, say): nothing here can answer for it.
      }
    }
    {
      util::MutexLock lock(s->mutex);
      slot = State::Slot{};
      --s->busy;
    }
    s->settled.notify_all();
  }
}

DispatchPool::DispatchPool(DispatchFn dispatch, LaneFn lane, PoolSizes sizes)
    : state_(std::make_shared<State>(std::move(dispatch), std::move(lane))) {
  const std::size_t quick = std::max<std::size_t>(sizes.quick, 1);
  const std::size_t slow = std::max<std::size_t>(sizes.slow, 1);
  state_->slots.resize(quick + slow);
  workers_.reserve(quick + slow);
  try {
    for (std::size_t i = 0; i < quick + slow; ++i)
      workers_.emplace_back(work, state_, i < quick ? index_of(Lane::quick) : index_of(Lane::slow), i);
  } catch (...) {
    stop(std::chrono::milliseconds(0));
    throw;
  }
}

DispatchPool::~DispatchPool() { stop(std::chrono::milliseconds(0)); }

void DispatchPool::submit(http::Request request, DoneFn done) {
  const std::size_t lane = index_of(state_->lane ? state_->lane(request) : Lane::quick);
  {
    util::MutexLock lock(state_->mutex);
    if (!state_->stopping) {
      state_->queue[lane].push_back(State::Job{std::move(request), std::move(done)});
      state_->work_ready[lane].notify_one();
      return;
    }
  }
  done(refusal());
}

std::future<http::Response> DispatchPool::submit(http::Request request) {
  auto promise = std::make_shared<std::promise<http::Response>>();
  std::future<http::Response> future = promise->get_future();
  submit(std::move(request), [promise](Outcome outcome) {
    switch (outcome.kind) {
      case Outcome::Kind::answered: return promise->set_value(std::move(outcome.response));
      case Outcome::Kind::failed:
        return promise->set_exception(std::make_exception_ptr(std::runtime_error(outcome.failure)));
      case Outcome::Kind::refused: return promise->set_exception(std::make_exception_ptr(DispatchRefused()));
    }
  });
  return future;
}

std::size_t DispatchPool::pending() const {
  util::MutexLock lock(state_->mutex);
  std::size_t n = state_->busy;
  for (const auto& q : state_->queue) n += q.size();
  return n;
}

void DispatchPool::stop(std::chrono::milliseconds drain) {
  State& s = *state_;
  // A handler that stops the pool must not wait for itself.
  std::optional<std::size_t> self;
  for (std::size_t i = 0; i < workers_.size(); ++i)
    if (workers_[i].get_id() == std::this_thread::get_id()) self = i;

  std::vector<DoneFn> refused;
  std::vector<bool> stuck(s.slots.size(), false);
  {
    util::MutexLock lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
    const std::size_t own = self ? 1 : 0;
    s.settled.wait_for(s.mutex, drain, [&]() REQUIRES(s.mutex) {
      return s.busy == own && std::all_of(std::begin(s.queue), std::end(s.queue), [](const auto& q) { return q.empty(); });
    });
    for (auto& q : s.queue) {
      for (auto& job : q) refused.push_back(std::move(job.done));
      q.clear();
    }
    // A delivery under way finishes: it is the answer, and it is short.
    s.settled.wait(s.mutex, [&] { return std::none_of(s.slots.begin(), s.slots.end(), [](const auto& slot) { return slot.delivering; }); });
    for (std::size_t i = 0; i < s.slots.size(); ++i) {
      auto& slot = s.slots[i];
      if (!slot.busy || (self && *self == i)) continue;
      slot.abandoned = true;
      if (slot.done) refused.push_back(std::move(slot.done));
      stuck[i] = true;
    }
    s.quit = true;
    for (auto& ready : s.work_ready) ready.notify_all();
  }
  for (DoneFn& done : refused) {
    try {
      done(refusal());
    } catch (...) {
    }
  }
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (!workers_[i].joinable()) continue;
    if (stuck[i] || (self && *self == i)) workers_[i].detach();
    else workers_[i].join();
  }
}

}  // namespace bracken::http
