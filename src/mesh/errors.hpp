// The ways fetching another instance's site list fails. Callers tell the two outcomes apart by
// type: the remote refusing because its sharing is off, and everything else (no connection,
// no answer, an answer that cannot be used). The message is the text users are shown.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace bracken::mesh {

// Why one attempt failed.
enum class Failure {
  invalid_hash,       // the text is not a 16-byte hash in hexadecimal: nothing was sent
  no_path,            // no path to the destination within the tier's wait
  no_identity,        // a path, but no announced identity for it
  wrong_destination,  // the identity announced for the hash makes no "bracken"/"server" destination
  no_link,            // the link did not become active within the tier's wait
  request_failed,     // the request failed, or no answer began within the wait
  stalled,            // the answer began to arrive, then made no progress for longer than the link allows
  not_understood,     // an older instance refused the request it does not know (the name request)
  invalid_response,   // an answer that is not a response record
  bad_status,         // a status other than 200 and 403
  invalid_body,       // status 200 with a body that is not JSON (or beyond the parser's bounds)
  other,              // anything else that went wrong inside an attempt
};

// One attempt failed (the fetch then tries the next tier).
struct AttemptError : std::runtime_error {
  AttemptError(Failure kind, const std::string& message, std::optional<int> status = std::nullopt)
      : std::runtime_error(message), kind(kind), status(status) {}
  Failure kind;
  std::optional<int> status;  // the remote's status, for bad_status
};

// The remote answered 403: its owner switched sharing off. Never retried.
struct SharingDisabledError : std::runtime_error {
  SharingDisabledError() : std::runtime_error("That instance has sharing disabled.") {}
};

// Every attempt failed; `last` and `status` describe the last one, whose message ends this one.
struct ConnectionError : std::runtime_error {
  ConnectionError(const std::string& message, Failure last, std::optional<int> status = std::nullopt)
      : std::runtime_error(message), last(last), status(status) {}
  Failure last;
  std::optional<int> status;
};

}  // namespace bracken::mesh
