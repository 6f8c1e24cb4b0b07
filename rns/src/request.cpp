// Request and response packing, allow policies and the requester's receipts.
#include "rns/request.hpp"

#include "rns/crypto.hpp"

#include <algorithm>

namespace rns {

Bytes path_hash(std::string_view path) { return crypto::truncated_hash(to_bytes(path)); }

Bytes pack_request(double requested_at, std::string_view path, const Value& data) {
  // unpack_request reads these by position: time, path hash, data. The path itself is not sent, so
  // the responder must compare hashes.
  return pack(Value::list({Value(requested_at), Value(path_hash(path)), data}));
}

std::optional<UnpackedRequest> unpack_request(ByteView packed) {
  auto v = unpack(packed);
  if (!v) return std::nullopt;
  const Value::List* l = v->as_list();
  if (!l || l->size() != 3) return std::nullopt;
  auto at = (*l)[0].as_float();
  const Bytes* hash = (*l)[1].as_bytes();
  // A hash of the wrong length is refused here, so callers can rely on its size.
  if (!at || !hash || hash->size() != crypto::kTruncatedHashLength) return std::nullopt;
  return UnpackedRequest{*at, *hash, (*l)[2]};
}

Bytes pack_response(ByteView request_id, const Value& response) {
  return pack(Value::list({Value(Bytes(request_id.begin(), request_id.end())), response}));
}

std::optional<UnpackedResponse> unpack_response(ByteView packed) {
  auto v = unpack(packed);
  if (!v) return std::nullopt;
  Value::List* l = v->as_list();
  if (!l || l->size() != 2) return std::nullopt;
  const Bytes* id = (*l)[0].as_bytes();
  if (!id || id->size() != crypto::kTruncatedHashLength) return std::nullopt;
  // Moved, not copied: a response may be tens of megabytes.
  return UnpackedResponse{*id, std::move((*l)[1])};
}

bool request_allowed(const RequestHandler& handler, const std::optional<Identity>& remote) {
  switch (handler.policy) {
    case AllowPolicy::All: return true;
    case AllowPolicy::List:
      // A peer that has not identified itself has no identity to look up and is refused.
      return remote && std::find(handler.allowed.begin(), handler.allowed.end(), remote->hash()) != handler.allowed.end();
    case AllowPolicy::None: return false;
  }
  // Reached when the policy holds a value outside the enum; it denies.
  return false;
}

RequestReceipt::RequestReceipt(Bytes request_id, Clock::time_point deadline, RequestCallbacks callbacks)
    : request_id_(std::move(request_id)), deadline_(deadline), callbacks_(std::move(callbacks)) {}

RequestReceipt::Status RequestReceipt::status() const {
  MutexLock lock(mutex_);
  return status_;
}

std::optional<Value> RequestReceipt::response() const {
  MutexLock lock(mutex_);
  return response_;
}

std::optional<Value> RequestReceipt::take_response() {
  MutexLock lock(mutex_);
  std::optional<Value> taken = std::move(response_);
  // A moved-from optional still holds a value, so without the reset a second call would return an
  // emptied response instead of nullopt.
  response_.reset();
  return taken;
}

double RequestReceipt::progress() const {
  MutexLock lock(mutex_);
  return progress_.fraction;
}

TransferProgress RequestReceipt::transfer() const {
  MutexLock lock(mutex_);
  return progress_;
}

std::optional<double> RequestReceipt::response_time() const {
  MutexLock lock(mutex_);
  return response_time_;
}

bool RequestReceipt::concluded() const {
  MutexLock lock(mutex_);
  return status_ == Status::Ready || status_ == Status::Failed;
}

// The predicate covers spurious wakeups and a receipt concluded before the call. After a timeout
// the returned status is still Sent, Delivered or Receiving, so callers must check it.
RequestReceipt::Status RequestReceipt::wait(Clock::duration timeout) const {
  MutexLock lock(mutex_);
  cv_.wait_for(mutex_, timeout, [&]() REQUIRES(mutex_) { return status_ == Status::Ready || status_ == Status::Failed; });
  return status_;
}

bool RequestReceipt::mark_delivered() {
  MutexLock lock(mutex_);
  // A late delivery proof must not set a receipt back from Receiving or a final state.
  if (status_ != Status::Sent) return false;
  status_ = Status::Delivered;
  return true;
}

bool RequestReceipt::mark_receiving(const TransferProgress& progress) {
  {
    MutexLock lock(mutex_);
    if (status_ == Status::Ready || status_ == Status::Failed) return false;
    status_ = Status::Receiving;
    progress_ = progress;
    progress_.fraction = std::clamp(progress.fraction, 0.0, 1.0);
  }
  // Runs after the lock is released, because the callback may call getters that take mutex_ again
  // and would deadlock.
  if (callbacks_.progress) callbacks_.progress(*this);
  return true;
}

// Whichever of complete and fail comes first decides the outcome. The later call returns false,
// changes nothing and runs no callback, so a request is reported once.
bool RequestReceipt::complete(Value response, Clock::time_point now) {
  {
    MutexLock lock(mutex_);
    if (status_ == Status::Ready || status_ == Status::Failed) return false;
    status_ = Status::Ready;
    progress_.fraction = 1.0;
    // Progress may have stopped short of the total or never been reported; this makes the byte
    // counts agree with the fraction of 1.0.
    progress_.received_bytes = progress_.total_bytes;
    response_ = std::move(response);
    response_time_ = std::chrono::duration<double>(now - sent_).count();
  }
  // Waiters are woken before the callback runs, so a slow callback does not hold them up. The
  // status was set under the mutex, so wait cannot miss the change.
  cv_.notify_all();
  if (callbacks_.response) callbacks_.response(*this);
  return true;
}

// Keeps the last reported progress and leaves the response and response time unset.
bool RequestReceipt::fail() {
  {
    MutexLock lock(mutex_);
    if (status_ == Status::Ready || status_ == Status::Failed) return false;
    status_ = Status::Failed;
  }
  cv_.notify_all();
  if (callbacks_.failed) callbacks_.failed(*this);
  return true;
}

}  // namespace rns
