// The ONNX Runtime side of the semantic module: an inference session with its tokenizer, and
// one run of it. Private to src/semantic/ (and to the tests and benchmarks that look inside):
// it exists only in builds with ONNX Runtime, and nothing outside this module includes it, so
// no other module sees an ONNX Runtime type or knows whether the build has one.
#pragma once

#ifndef BRACKEN_HAVE_ONNXRUNTIME
#error "semantic/session.hpp needs ONNX Runtime; include it only in builds that have it"
#endif

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "semantic/embed.hpp"
#include "semantic/tokenizer.hpp"

namespace bracken::semantic {

// The loaded pair. Immutable once published; the session's Run is safe for concurrent
// callers (`mutable` only because the C++ wrapper declares Run non-const).
struct SessionPair {
  mutable Ort::Session session;
  const Tokenizer tokenizer;
  const std::vector<std::string> output_names;
};

// Creates a pair over dir/model.onnx (CPU execution provider only) and dir/tokenizer.json
// (truncation at MAX_TOKENS, batches padded with id 0). Throws ModelError or TokenizerError.
// Shared by the embedding model and the cross-encoder of the vector index.
std::shared_ptr<const SessionPair> _load_session_pair(const std::filesystem::path& dir,
                                                      Workload workload = Workload::foreground);

// Runs the session on a tokenized batch with the inputs input_ids, attention_mask and
// token_type_ids; gives every output, in the session's order. Throws ModelError (run).
std::vector<Ort::Value> _run_session(const SessionPair& pair, EncodedBatch& batch);

}  // namespace bracken::semantic
