// Requests and responses over links: packing, request ids, handlers with allow policies on the
// responder, and receipts on the requester.
#pragma once

#include "rns/bytes.hpp"
#include "rns/identity.hpp"
#include "rns/thread_annotations.hpp"
#include "rns/value.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rns {

// Path hash: truncated hash of the UTF-8 path.
Bytes path_hash(std::string_view path);
// [float64 time, bin path hash, data].
Bytes pack_request(double requested_at, std::string_view path, const Value& data);
struct UnpackedRequest {
  double requested_at = 0;
  Bytes path_hash;
  Value data;
};
std::optional<UnpackedRequest> unpack_request(ByteView packed);
// [bin request id, response].
Bytes pack_response(ByteView request_id, const Value& response);
struct UnpackedResponse {
  Bytes request_id;
  Value response;
};
std::optional<UnpackedResponse> unpack_response(ByteView packed);

enum class AllowPolicy : std::uint8_t { None = 0x00, All = 0x01, List = 0x02 };

// What a response generator is called with.
struct RequestContext {
  std::string path;
  const Value& data;
  Bytes request_id;
  Bytes link_id;
  std::optional<Identity> remote_identity;
  double requested_at = 0;
};

struct RequestHandler {
  std::string path;
  // Returns the response value, or nullopt for no response at all.
  std::function<std::optional<Value>(const RequestContext&)> generator;
  AllowPolicy policy = AllowPolicy::None;
  std::vector<Bytes> allowed;  // identity hashes, for AllowPolicy::List
  bool auto_compress = true;
  std::optional<std::size_t> compress_limit;
};
// Whether a request from a link whose remote identity is `remote` may be answered.
bool request_allowed(const RequestHandler& handler, const std::optional<Identity>& remote);

// How far an incoming response resource has come. The byte counts are of the transfer as it
// travels (compressed and encrypted), the bytes a slow link actually has to carry; for a
// response in several segments the total counts the segments not yet advertised as large as
// the current one, so it may change as they arrive.
struct TransferProgress {
  double fraction = 0;  // 0.0-1.0
  std::uint64_t received_bytes = 0;
  std::uint64_t total_bytes = 0;
};

class RequestReceipt;
struct RequestCallbacks {
  std::function<void(RequestReceipt&)> response;  // READY
  std::function<void(RequestReceipt&)> failed;    // FAILED (time-out, link closed, refused)
  std::function<void(RequestReceipt&)> progress;  // RECEIVING a response resource
  std::optional<std::size_t> max_response_size;    // response resources larger are refused
};

// The requester's record of one request. Thread-safe: mutex_ guards every field.
class RequestReceipt {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Status : std::uint8_t { Failed = 0x00, Sent = 0x01, Delivered = 0x02, Receiving = 0x03, Ready = 0x04 };

  RequestReceipt(Bytes request_id, Clock::time_point deadline, RequestCallbacks callbacks);

  const Bytes& request_id() const { return request_id_; }
  Status status() const;
  std::optional<Value> response() const;
  // Moves the response out (a large one need not be copied); response() is empty afterwards.
  std::optional<Value> take_response();
  double progress() const;
  // The byte counts of the response resource so far (zero before its first part, and for a
  // response that came in one packet).
  TransferProgress transfer() const;
  // Seconds from sending to the response.
  std::optional<double> response_time() const;
  bool concluded() const;
  // Waits until READY or FAILED, or the time passes; returns the status then.
  Status wait(Clock::duration timeout) const;

  // Transitions (the link calls these). Each returns whether it changed anything and fires the
  // matching callback outside the lock; a concluded receipt does not change again.
  bool mark_delivered();
  bool mark_receiving(const TransferProgress& progress);
  bool complete(Value response, Clock::time_point now = Clock::now());
  bool fail();
  Clock::time_point deadline() const { return deadline_; }
  std::optional<std::size_t> max_response_size() const { return callbacks_.max_response_size; }

 private:
  Bytes request_id_;
  Clock::time_point sent_ = Clock::now();
  Clock::time_point deadline_;
  RequestCallbacks callbacks_;
  mutable Mutex mutex_;
  mutable CondVar cv_;
  Status status_ GUARDED_BY(mutex_) = Status::Sent;
  std::optional<Value> response_ GUARDED_BY(mutex_);
  TransferProgress progress_ GUARDED_BY(mutex_);
  std::optional<double> response_time_ GUARDED_BY(mutex_);
};

}  // namespace rns
