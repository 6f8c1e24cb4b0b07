// Runs the real bracken program for end-to-end tests: its own temporary HOME and Reticulum
// configuration directory, standard output collected line by line, killed on destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace bracken::testing {

// A port no one listens on now, from the kernel's ephemeral range.
int free_port();

// A Reticulum configuration with no interfaces at all: the stack runs and talks to no one.
extern const char* const ISOLATED_RNS_CONFIG;
// One with a TCP server interface on 127.0.0.1:port, and one with a TCP client to it.
std::string loopback_server_rns_config(int port);
std::string loopback_client_rns_config(int port);

// Where the program's Reticulum configuration comes from.
enum class RnsDir {
  // RNS_CONFIG_DIR is HOME/rns; unless the test wrote a config there first, it gets
  // ISOLATED_RNS_CONFIG, so the program never writes its default file (with its internet host).
  isolated,
  // RNS_CONFIG_DIR is unset: the program writes and uses its default ~/.reticulum. Only for a
  // program run inside a network namespace of its own that has nothing but loopback.
  program_default,
};

class Program {
 public:
  // Starts `binary` with `args`. HOME is `home` (a fresh temporary directory when empty).
  explicit Program(std::vector<std::string> args, std::filesystem::path home = {},
                   std::string binary = BRACKEN_BINARY, RnsDir rns_dir = RnsDir::isolated);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts bracken on a free port and waits for its start-up lines, the last one included.
  static std::unique_ptr<Program> start_server(std::vector<std::string> extra_args = {},
                                               std::filesystem::path home = {});

  // Waits for a line of standard output that satisfies `match`; returns it, or nullopt on time-out.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<std::string> wait_for_line_starting(const std::string& prefix,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> lines();  // everything printed so far
  std::string error_output();        // standard error so far

  // Waits for the program to end by itself; its exit status, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  int port() const { return port_; }
  pid_t pid() const { return pid_; }  // the running process (for /proc readings)
  const std::filesystem::path& home() const { return home_; }
  // HOME/rns, the Reticulum directory of an isolated run.
  std::filesystem::path rns_dir() const { return home_ / "rns"; }

 private:
  void read_loop(int fd, bool is_stdout);

  std::optional<TempDir> own_home_;
  std::filesystem::path home_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::thread out_reader_, err_reader_;
  std::mutex mutex_;  // guards lines_, partial_, err_, closed_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_, err_;
  int closed_ = 0;
};

}  // namespace bracken::testing
