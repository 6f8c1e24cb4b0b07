// A temporary HOME for each test, so every test gets a data directory and database of its own,
// and a connection pool of its own: the idle connections that an earlier test's threads gave
// back (import workers, syncs) stay in that test's pool.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace bracken::store::testing {

class TempHome : public ::testing::Test {
 protected:
  TempHome() { previous_ = install_pool(std::make_shared<Pool>()); }
  ~TempHome() override { install_pool(previous_); }

  static void set_home(const std::filesystem::path& home) { ::setenv("HOME", home.c_str(), 1); }
  const std::filesystem::path& dir() const { return home_.path(); }

 private:
  bracken::testing::ScopedHome home_;  // restores the old HOME at the end of the test
  std::shared_ptr<Pool> previous_;
};

}  // namespace bracken::store::testing
