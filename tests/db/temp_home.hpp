// A temporary HOME for each test, so every test gets a data directory and database of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace bracken::db::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "bracken-db-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    set_home(dir_);
  }

  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    else unsetenv("HOME");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static void set_home(const std::filesystem::path& home) { setenv("HOME", home.c_str(), 1); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
};

}  // namespace bracken::db::testing
