#include "app/preload.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "db/store.hpp"
#include "embeddings/embed.hpp"
#include "embeddings/index.hpp"
#include "util/console.hpp"

namespace bracken::app {

namespace {

// Loads what semantic search needs; returns whether the reranker was asked for.
bool load_models() {
#ifdef BRACKEN_HAVE_ONNXRUNTIME
  embeddings::_get_session();
  embeddings::build_index();
  // Start-up reads the flag with a default of its own ("0"; the search page's is "1").
  if (db::get_setting("use_reranker", "0") != "1") return false;
  embeddings::_get_reranker();
  return true;
#else
  throw std::runtime_error("this build has no ONNX Runtime");
#endif
}

}  // namespace

void _preload_embeddings() {
  try {
    if (db::get_setting("semantic_search", "0") != "1") {
      util::say("Semantic search disabled.");
      return;
    }
    const bool reranker = load_models();
    util::say(reranker ? "Semantic search ready (with reranker)." : "Semantic search ready.");
  } catch (const std::exception& e) {
    util::say(std::string("Semantic search unavailable: ") + e.what());
  } catch (...) {
    util::say("Semantic search unavailable: unknown error");
  }
}

}  // namespace bracken::app
