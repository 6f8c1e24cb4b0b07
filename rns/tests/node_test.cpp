// rns-node end to end: separate processes on 127.0.0.1, each with its own temporary HOME and
// configuration directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stack_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using rns::testing::TempDir;
using rns::testing::free_port;
using rns::testing::write_config;

namespace {

fs::path node_dir(const fs::path& home, const std::string& interface) {
  const fs::path dir = home / "rns";
  fs::create_directories(dir);
  std::ofstream(dir / "config") << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n[interfaces]\n"
                                << interface;
  return dir;
}

// One rns-node process with its standard output on a pipe.
class NodeProcess {
 public:
  NodeProcess(const fs::path& home, const fs::path& config_dir, std::vector<std::string> args) {
    args.insert(args.begin(), {RNS_NODE_PATH, "--config", config_dir.string()});
    std::vector<std::string> env = {"HOME=" + home.string(), "RNS_CONFIG_DIR=" + config_dir.string(),
                                    "ASAN_OPTIONS=detect_leaks=1"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~NodeProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next output line, or nullopt at end of output or when the limit passes.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::vector<std::string> rest_of_output() {
    std::vector<std::string> lines;
    while (auto line = read_line()) lines.push_back(*line);
    return lines;
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  // The exit code, or -1 when it did not exit normally within the limit.
  int wait(std::chrono::milliseconds limit = 40s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(RnsNode, FindsAnnouncedPathOrTimesOut) {
  TempDir home_a, home_b;
  const std::uint16_t port = free_port();
  const fs::path dir_a = node_dir(home_a.path, "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                               "    listen_ip = 127.0.0.1\n    listen_port = " +
                                                   std::to_string(port) + "\n");
  const fs::path dir_b = node_dir(home_b.path, "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                               "    target_host = 127.0.0.1\n    target_port = " +
                                                   std::to_string(port) + "\n");

  NodeProcess a(home_a.path, dir_a, {"--announce", "bracken.server"});
  const auto first = a.read_line();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rfind("destination ", 0), 0u) << *first;
  const std::string hash = first->substr(12);
  ASSERT_EQ(hash.size(), 32u);
  EXPECT_TRUE(fs::exists(dir_a / "storage" / "identities" / "rns-node")) << "identity created";

  NodeProcess b(home_b.path, dir_b, {"--path", hash, "--timeout", "20"});
  const auto lines = b.rest_of_output();
  EXPECT_EQ(b.wait(), 0);
  EXPECT_TRUE(contains(lines, "path " + hash + " hops=1"));
  EXPECT_TRUE(contains(lines, "announce " + hash + " hops=1"));

  NodeProcess nobody(home_b.path, dir_b, {"--path", std::string(32, 'e'), "--timeout", "1"});
  const auto none = nobody.rest_of_output();
  EXPECT_EQ(nobody.wait(), 1);
  EXPECT_TRUE(none.empty());

  a.terminate();
  EXPECT_EQ(a.wait(), 0);
}

TEST(RnsNode, RejectsBadArguments) {
  TempDir home;
  const fs::path dir = node_dir(home.path, "");
  const std::vector<std::vector<std::string>> cases = {
      {"--path", "not-hex"},
      {"--path", "0011"},
      {"--timeout", "-1"},
      {"--timeout", "soon"},
      {"--announce", "nodot"},
      {"--announce", "app..aspect"},
      {"--announce-every", "0"},
      {"--unknown", "x"},
      {"--timeout"},
      {"--config", ""},
  };
  for (const auto& args : cases) {
    NodeProcess p(home.path, dir, args);
    EXPECT_EQ(p.wait(), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_TRUE(p.rest_of_output().empty());
  }
  EXPECT_FALSE(fs::exists(dir / "storage")) << "nothing started";
}
