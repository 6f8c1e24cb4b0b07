/*
 * Checks that replacing a file installs the new content whole, with exactly the permissions asked
 * for, or leaves the old file as it was. The fixture gives each test its own directory, and the
 * helpers read back content, mode bits and the directory listing. The first two tests compare that
 * listing exactly, so a leftover temporary shows up as an extra name.
 */
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"

namespace bracken::util {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  // Directory iteration has no set order; sorting lets the listing be compared with a fixed
  // vector.
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 0777;
}

class AtomicWrite : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path file_ = dir_ / "config";
};

TEST_F(AtomicWrite, ReplacesTheWholeFileWithExactlyTheModeAsked) {
  std::ofstream(file_) << "an old and much longer content";
  // Under this umask an ordinary creation with 0644 would end up as 0600, which the mode check
  // below would catch.
  const mode_t previous = ::umask(077);  // the mode asked for does not depend on the umask
  write_file_atomically(file_, "new", 0644);
  // The explicit length of 4 keeps the leading zero byte; from the literal alone the string would
  // be empty.
  write_file_atomically(dir_ / "identity", std::string("\0key", 4), 0600);
  ::umask(previous);
  EXPECT_EQ(read(file_), "new");
  EXPECT_EQ(read(dir_ / "identity"), std::string("\0key", 4));
  EXPECT_EQ(mode_of(file_), 0644u);
  EXPECT_EQ(mode_of(dir_ / "identity"), 0600u);
  EXPECT_EQ(names(dir_.path()), (std::vector<std::string>{"config", "identity"}));  // no temporary left
}

TEST_F(AtomicWrite, FailureLeavesTheEarlierFileAndNoTemporary) {
  std::ofstream(file_) << "kept";
  try {
    copy_file_atomically(dir_ / "missing", file_);
    ADD_FAILURE() << "copied a missing file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT) << e.what();
  }
  {
    // Destroyed at the closing brace without a commit, so "kept" must survive.
    AtomicFile abandoned(file_);
    abandoned.write("half of a ");
  }  // never committed
  EXPECT_THROW(write_file_atomically(dir_ / "no-such-folder" / "file", "x"), std::system_error);
  EXPECT_EQ(read(file_), "kept");
  EXPECT_EQ(names(dir_.path()), (std::vector<std::string>{"config"}));
}

TEST_F(AtomicWrite, CopiesLargeFilesWhole) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  // The unnamed stream closes at the end of this statement, so all 200,000 bytes are flushed
  // before the copy reads them.
  std::ofstream(dir_ / "source", std::ios::binary) << big;
  copy_file_atomically(dir_ / "source", file_);
  EXPECT_EQ(read(file_), big);
}

}  // namespace
}  // namespace bracken::util
