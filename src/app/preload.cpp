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

enum class Reranker { not_asked, loaded, missing };

// Loads what semantic search needs, and the reranker when the settings ask for it.
Reranker load_models() {
  // The kept index first (it needs no model): the loader's catch-up below then adds to it.
  semantic::load_index();
  // Waits for the loader, which also embeds what was saved before the model was ready.
  semantic::_get_session();
  if (store::get_setting("use_reranker", store::DEFAULT_USE_RERANKER) != "1") return Reranker::not_asked;
  return semantic::_get_reranker() ? Reranker::loaded : Reranker::missing;
}

}  // namespace

void _preload_embeddings() {
  try {
    if (store::get_setting("semantic_search", "0") != "1") {
      util::say("Semantic search disabled.");
      return;
    }
    const Reranker reranker = load_models();
    util::say(reranker == Reranker::not_asked ? "Semantic search ready." : "Semantic search ready (with reranker).");
    // Reranking was asked for but its files are not there (nothing is downloaded for it): say so
    // rather than leave the line above unexplained. Results keep the fused order meanwhile.
    if (reranker == Reranker::missing)
      util::say("No cross-encoder in " + semantic::RERANKER_DIR().string() +
                " (model.onnx and tokenizer.json): results are not reranked until it is there.");
  } catch (const std::exception& e) {
    util::say(std::string("Semantic search unavailable: ") + e.what());
  } catch (...) {
    util::say("Semantic search unavailable: unknown error");
  }
}

}  // namespace bracken::app
