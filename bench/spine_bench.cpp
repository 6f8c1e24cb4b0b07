// The spine's costs: start-up to listening, and one 404 round trip through the front end and
// the dispatcher. Each is printed next to a bare baseline measured in the same run:
//   start-up   vs. `bracken --version` (process start and exit, nothing else)
//   round trip vs. a bare loopback server that reads the request and writes a fixed answer
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/program.hpp"

using namespace bracken::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// A server that answers every connection with a fixed 404 after reading the request head.
class BareServer {
 public:
  BareServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      static const char answer[] = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<h1>404</h1>";
      while (!stop_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        char buf[4096];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        ::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~BareServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<double> round_trips(int port, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    http_get(port, "/nowhere");
    times.push_back(ms_since(t));
  }
  return times;
}

}  // namespace

int main() {
  constexpr int STARTS = 15, REQUESTS = 400;

  std::vector<double> startup, bare_start;
  for (int i = 0; i < STARTS; ++i) {
    auto t = Clock::now();
    { Program p({"--version"}); p.wait_exit(); }
    bare_start.push_back(ms_since(t));
    t = Clock::now();
    auto server = Program::start_server();
    startup.push_back(ms_since(t));
  }
  const double s50 = percentile(startup, 0.5), b50 = percentile(bare_start, 0.5);
  std::printf("start-up to listening: median %.1f ms; bare process (--version) %.1f ms; ratio %.2f\n", s50, b50,
              s50 / b50);

  auto server = Program::start_server();
  BareServer bare;
  round_trips(server->port(), 20);  // warm up
  const auto ours = round_trips(server->port(), REQUESTS);
  const auto theirs = round_trips(bare.port(), REQUESTS);
  const double o50 = percentile(ours, 0.5), t50 = percentile(theirs, 0.5);
  const double o95 = percentile(ours, 0.95), t95 = percentile(theirs, 0.95);
  std::printf("404 round trip: p50 %.3f ms (bare %.3f ms, ratio %.2f); p95 %.3f ms (bare %.3f ms, ratio %.2f)\n",
              o50, t50, o50 / t50, o95, t95, o95 / t95);
  return 0;
}
