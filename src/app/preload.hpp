// The model preload: with semantic search on, loads the kept vector index (or builds it from the
// stored chunks when it does not match) and the embedding model in the background at start-up,
// so the first search need not.
#pragma once

#include <atomic>

namespace bracken::app {

// The body of the preload thread. Prints one line: "Semantic search disabled.", "Semantic search
// ready.", "Semantic search ready (with reranker)." or "Semantic search unavailable: {error}"
// (the embedding model or the index only); with reranking asked for, a second line when its
// cross-encoder is missing or does not load. Never throws. A set `stop` ends the work left after
// that line (the kept index's finish) early.
void _preload_embeddings(const std::atomic<bool>* stop = nullptr);

}  // namespace bracken::app
