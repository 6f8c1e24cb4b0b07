// Proves on every run that ONNX Runtime from third_party/ links and loads.
#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

TEST(OnnxRuntime, CreatesAnEnvironmentAndSessionOptions) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bracken-test");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  EXPECT_FALSE(Ort::GetAvailableProviders().empty());
}
