#include "app/preload.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "store/store.hpp"
#include "semantic/embed.hpp"
#include "semantic/index.hpp"
#include "util/console.hpp"

namespace bracken::app {

namespace {

enum class Reranker { not_asked, loaded, missing, failed };

struct Loaded {
  Reranker reranker = Reranker::not_asked;
  std::string reranker_error;  // failed: why
};

// Loads what semantic search needs, and the reranker when the settings ask for it. Only the
// embedding model and the index make semantic search unavailable (they throw); a reranker that
// does not load leaves search by meaning working, without reranking.
Loaded load_models() {
  // The kept index first (it needs no model): the loader's catch-up below then adds to it. A
  // large file is put to use at once; _preload_embeddings finishes it (the chunks stored since
  // it was written, its checksum) right after saying semantic search is ready.
  semantic::load_index(0, semantic::FINISH_LATER_BYTES);
  // Waits for the loader, which also embeds what was saved before the model was ready.
  semantic::_get_session();
  if (store::get_setting("use_reranker", store::DEFAULT_USE_RERANKER) != "1") return {};
  try {
    return {semantic::_get_reranker() ? Reranker::loaded : Reranker::missing, ""};
  } catch (const std::exception& e) {
    return {Reranker::failed, e.what()};
  }
}

// A large kept index, finished once searches use it: the chunks stored after it was written are
// added (found by meaning seconds after the rest) and its checksum is verified. A damaged file
// is rebuilt from the database meanwhile, and search by meaning keeps working on the loaded
// graph until the rebuild replaces it: its structure was checked whole before it was used.
void finish_kept_index(const std::atomic<bool>* stop) {
  try {
    if (!semantic::finish_loaded_index(stop))
      util::say("The kept semantic index was damaged on disk: rebuilt from the database.");
  } catch (const std::exception& e) {
    util::say(std::string("The kept semantic index could not be finished: ") + e.what());
  }
}

}  // namespace

void _preload_embeddings(const std::atomic<bool>* stop) {
  try {
    if (store::get_setting("semantic_search", "0") != "1") {
      util::say("Semantic search disabled.");
      return;
    }
    const auto [reranker, reranker_error] = load_models();
    if (reranker == Reranker::failed) {
      util::say("Semantic search ready.");
      util::say("The cross-encoder in " + semantic::RERANKER_DIR().string() + " could not be loaded (" +
                reranker_error + "): results are not reranked.");
    } else {
      util::say(reranker == Reranker::not_asked ? "Semantic search ready." : "Semantic search ready (with reranker).");
    }
    // Reranking was asked for but its files are not there (nothing is downloaded for it): say so
    // rather than leave the line above unexplained. Results keep the fused order meanwhile.
    if (reranker == Reranker::missing)
      util::say("No cross-encoder in " + semantic::RERANKER_DIR().string() +
                " (model.onnx and tokenizer.json): results are not reranked until it is there.");
    finish_kept_index(stop);
  } catch (const std::exception& e) {
    util::say(std::string("Semantic search unavailable: ") + e.what());
  } catch (...) {
    util::say("Semantic search unavailable: unknown error");
  }
}

}  // namespace bracken::app
