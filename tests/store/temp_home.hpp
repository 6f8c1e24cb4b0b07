// A temporary HOME for each test, so every test gets a data directory and database of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace bracken::store::testing {

class TempHome : public ::testing::Test {
 protected:
  static void set_home(const std::filesystem::path& home) { ::setenv("HOME", home.c_str(), 1); }
  const std::filesystem::path& dir() const { return home_.path(); }

 private:
  bracken::testing::ScopedHome home_;  // restores the old HOME at the end of the test
};

}  // namespace bracken::store::testing
