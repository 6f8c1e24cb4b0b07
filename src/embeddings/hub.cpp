#include "embeddings/hub.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include "embeddings/embed.hpp"

namespace bracken::embeddings {

// Until downloading is in place, the files must already be there.
void _ensure_model() {
  const auto dir = MODEL_DIR();
  for (const char* name : {"model.onnx", "tokenizer.json"}) {
    if (!std::filesystem::exists(dir / name)) {
      throw std::runtime_error("model file missing: " + (dir / name).string());
    }
  }
}

}  // namespace bracken::embeddings
