/*
 * Starts a program as a child process with an environment of its own and lets a test follow its
 * output. The constructor forks and then runs two reader threads, one for each output pipe; they
 * fill the shared text under mutex_ and signal changed_, on which wait_for_line sleeps.
 * start_server builds on this to return only once the expected start-up lines have been printed.
 * The child is reaped once, either by wait_exit or by the destructor, and exit_status_ records
 * whether wait_exit has done so.
 */
#include "support/program.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace bracken::testing {

// The port is left at 0 for bind, which makes the kernel pick a free one; getsockname then reads
// back its choice.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The [interfaces] section must stay last, because the two functions below append their interface
// entry to the end of this text.
const char* const ISOLATED_RNS_CONFIG =
    "[reticulum]\n"
    "  enable_transport = False\n"
    "  share_instance = No\n"
    "\n"
    "[logging]\n"
    "  loglevel = 4\n"
    "\n"
    "[interfaces]\n";

std::string loopback_server_rns_config(int port) {
  return std::string(ISOLATED_RNS_CONFIG) +
         "  [[Loopback Server]]\n"
         "    type = TCPServerInterface\n"
         "    enabled = yes\n"
         "    listen_ip = 127.0.0.1\n"
         "    listen_port = " + std::to_string(port) + "\n";
}

std::string loopback_client_rns_config(int port) {
  return std::string(ISOLATED_RNS_CONFIG) +
         "  [[Loopback Client]]\n"
         "    type = TCPClientInterface\n"
         "    enabled = yes\n"
         "    target_host = 127.0.0.1\n"
         "    target_port = " + std::to_string(port) + "\n";
}

Program::Program(std::vector<std::string> args, std::filesystem::path home, std::string binary, RnsDir rns_mode) {
  if (home.empty()) {
    own_home_.emplace();
    home = own_home_->path();
  }
  home_ = home;
  // Every run gets a Reticulum directory of its own inside its HOME, never the user's, with a
  // configuration that reaches no network unless the test wrote another.
  const auto rns_dir = home_ / "rns";
  if (rns_mode == RnsDir::isolated) {
    std::filesystem::create_directories(rns_dir);
    if (!std::filesystem::exists(rns_dir / "config")) {
      std::ofstream(rns_dir / "config", std::ios::binary) << ISOLATED_RNS_CONFIG;
    }
  }

  // dup2 clears the close-on-exec flag on its copies, so the child keeps just its stdout and
  // stderr. Other programs started by the test do not inherit the write ends, which would keep the
  // readers from seeing end of file.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer to the strings inside argv_text, which must not change from here until
  // execve; envp and env_text below are tied in the same way.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string home_env = home_.string();

  // The child's environment is built here, before fork: between fork and exec the child of a
  // threaded process may only make async-signal-safe calls (setenv allocates and takes the
  // environment lock, which another thread of the test may hold at the moment of the fork).
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // Both variables are dropped even if they are not set again, so that in program_default mode a
    // value from the test's own environment does not reach the child.
    if (!entry.starts_with("HOME=") && !entry.starts_with("RNS_CONFIG_DIR=")) env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home_env);
  if (rns_mode == RnsDir::isolated) env_text.push_back("RNS_CONFIG_DIR=" + rns_dir.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // If execve fails, _exit ends the child without running the exit handlers copied from the test
  // process, and wait_exit reports 127.
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::chdir(home_env.c_str());  // no git repository around: the version lookup falls back
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has closed its copies of the write ends by now; otherwise the readers would never
  // get end of file after the child ends.
  out_reader_ = std::thread(&Program::read_loop, this, out_pipe[0], true);
  err_reader_ = std::thread(&Program::read_loop, this, err_pipe[0], false);
}

// A child already reaped by wait_exit must not be signalled, as its pid may belong to another
// process by now. The kill comes before the joins because the readers run until the pipes close.
Program::~Program() {
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::unique_ptr<Program> Program::start_server(std::vector<std::string> extra_args, std::filesystem::path home) {
  std::vector<std::string> args{"--port", std::to_string(free_port())};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto program = std::make_unique<Program>(args, home);
  auto open_line = program->wait_for_line_starting("Open http://");
  if (!open_line) throw std::runtime_error("bracken did not start: " + program->error_output());
  // The port is taken from what the program printed: from a line ending in ":8080", stoi gets
  // "8080".
  const auto colon = open_line->rfind(':');
  program->port_ = std::stoi(open_line->substr(colon + 1));
  // The last start-up line: after it the program prints only what requests cause.
  if (!program->wait_for_line_starting("Destination hash: "))
    throw std::runtime_error("bracken printed no destination hash: " + program->error_output());
  return program;
}

void Program::read_loop(int fd, bool is_stdout) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!is_stdout) {
      err_.append(buf, static_cast<std::size_t>(n));
    } else {
      partial_.append(buf, static_cast<std::size_t>(n));
      // A read can end in the middle of a line. "ab\ncd" followed by "e\n" gives the lines "ab"
      // and "cde"; text with no newline after it stays in partial_ and is not offered to
      // wait_for_line.
      for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  ++closed_;
  changed_.notify_all();
}

// Each call searches from the first line printed, so it can return a line that came before the
// call. The match function runs with mutex_ held and must not call lines() or error_output(),
// which would deadlock.
std::optional<std::string> Program::wait_for_line(const std::function<bool(const std::string&)>& match,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (match(lines_[seen])) return lines_[seen];
    // Tested after the scan, so that the last lines are still searched when both streams have
    // ended.
    if (closed_ == 2) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<std::string> Program::wait_for_line_starting(const std::string& prefix,
                                                           std::chrono::milliseconds timeout) {
  return wait_for_line([&](const std::string& l) { return l.starts_with(prefix); }, timeout);
}

std::vector<std::string> Program::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string Program::error_output() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A death by signal is reported as shells do it: SIGKILL (9) gives 137. The value is kept
      // because a reaped child cannot be waited for again.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace bracken::testing
