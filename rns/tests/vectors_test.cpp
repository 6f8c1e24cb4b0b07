/*
 * Checks that the core vector file loads and that unhex decodes bytes.
 */
#include "vectors.hpp"

#include <gtest/gtest.h>

TEST(Vectors, LoadFromTheSharedFolder) {
  EXPECT_TRUE(rns::testing::core_vectors().contains("reference_version"));
  EXPECT_EQ(rns::testing::unhex("00ff10"), (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
}
