// The tiny test models (tests/data/models): an embedder and a cross-encoder of the real input
// and output shapes, with the WordPiece tokenizer they share. Tests put them where the program
// looks for its models, or a broken file in their place.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace bracken::testing {

inline const std::filesystem::path MODEL_DATA = std::filesystem::path(BRACKEN_SOURCE_DIR) / "tests" / "data" / "models";

// The embedding model's folder and the cross-encoder's under a HOME.
inline std::filesystem::path embed_model_dir(const std::filesystem::path& home) {
  return home / ".bracken" / "models" / "snowflake-arctic-embed-s";
}
inline std::filesystem::path reranker_dir(const std::filesystem::path& home) {
  return home / ".bracken" / "models" / "cross-encoder";
}

enum class ModelFile { tiny, corrupt };

// model.onnx (the tiny embedder, or bytes no runtime can load) and tokenizer.json into `dir`.
inline void install_model(const std::filesystem::path& dir, ModelFile model = ModelFile::tiny,
                          const std::string& onnx = "tiny-embed.onnx") {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  fs::copy_file(MODEL_DATA / "tokenizer.json", dir / "tokenizer.json", fs::copy_options::overwrite_existing);
  if (model == ModelFile::tiny) {
    fs::copy_file(MODEL_DATA / "tiny" / onnx, dir / "model.onnx", fs::copy_options::overwrite_existing);
  } else {
    std::ofstream(dir / "model.onnx", std::ios::binary | std::ios::trunc) << "not an onnx model";
  }
}

inline void install_reranker(const std::filesystem::path& home) {
  install_model(reranker_dir(home), ModelFile::tiny, "tiny-rerank.onnx");
}

}  // namespace bracken::testing
