// The whole program run in this process: started on a free port with a HOME of its own and a
// Reticulum configuration without interfaces, asked one page, stopped, and started again.
#include "app/program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/ports.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace bracken::app {
namespace {

namespace fs = std::filesystem;

// RNS_CONFIG_DIR pointing at a directory whose config has no interfaces, for the life of the object.
class IsolatedRns {
 public:
  explicit IsolatedRns(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config") << testing::ISOLATED_RNS_CONFIG;
    if (const char* old = std::getenv("RNS_CONFIG_DIR")) old_ = old;
    ::setenv("RNS_CONFIG_DIR", dir_.c_str(), 1);
  }
  ~IsolatedRns() {
    if (old_) ::setenv("RNS_CONFIG_DIR", old_->c_str(), 1);
    else ::unsetenv("RNS_CONFIG_DIR");
  }
  fs::path known_destinations() const { return dir_ / "storage" / "known_destinations"; }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST(ProgramLifecycle, StartsAnswersStopsAndStartsAgainInOneProcess) {
  testing::ScopedHome home;
  IsolatedRns rns(home.path() / "rns");
  const fs::path wal = home.path() / ".bracken" / "index.db-wal";

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Options options;
    options.port = testing::free_port();
    Program program(options);
    program.start();
    EXPECT_EQ(program.port(), options.port);

    const auto reply = testing::http_get(program.port(), "/about");
    EXPECT_EQ(reply.status, 200);
    // Written through the program's own pool: it lands in the write-ahead log first.
    store::set_setting("site_name", "run " + std::to_string(run));
    ASSERT_TRUE(fs::exists(wal));
    EXPECT_GT(fs::file_size(wal), 0u);

    // Whatever the stack learned since it started is written at the stop.
    fs::remove(rns.known_destinations());
    // A connection of another process's kind stays open, so that closing the program's last
    // connection cannot be what empties the log.
    store::Connection observer(store::DATABASE());
    ASSERT_EQ(observer.query_one<std::string>("SELECT value FROM settings WHERE key = 'site_name'"),
              "run " + std::to_string(run));
    program.stop();

    EXPECT_TRUE(fs::exists(rns.known_destinations()));
    ASSERT_TRUE(fs::exists(wal));  // the observer keeps it
    EXPECT_EQ(fs::file_size(wal), 0u);  // checkpointed into the database file
    // The listener is gone and its port free again.
    EXPECT_EQ(find_available_port(options.port, "127.0.0.1", options.port), options.port);
    program.stop();  // a second stop does nothing
  }
  EXPECT_EQ(store::get_setting("site_name"), "run 2");
}

// A start that fails half-way (here at the mesh stack, after the database and the preload)
// undoes what it did: the same process starts the program again on the same port.
TEST(ProgramLifecycle, AFailedStartUndoesWhatItDid) {
  testing::ScopedHome home;
  IsolatedRns rns(home.path() / "rns");
  std::ofstream(home.path() / "rns" / "config") << "[interfaces]\n  [[Broken\n";
  Options options;
  options.port = testing::free_port();
  {
    Program program(options);
    EXPECT_ANY_THROW(program.start());
  }
  std::ofstream(home.path() / "rns" / "config") << testing::ISOLATED_RNS_CONFIG;
  Program program(options);
  program.start();
  EXPECT_EQ(program.port(), options.port);
  EXPECT_EQ(testing::http_get(program.port(), "/about").status, 200);
  program.stop();
}

}  // namespace
}  // namespace bracken::app
