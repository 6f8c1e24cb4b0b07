// Fetching the embedding model's files into MODEL_DIR.
#pragma once

namespace bracken::embeddings {

// Makes sure model.onnx and tokenizer.json are in MODEL_DIR; throws when they can't be had.
void _ensure_model();

}  // namespace bracken::embeddings
