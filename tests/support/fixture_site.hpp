// A small HTTPS web site for tests that fetch pages: canned responses by path, served with a
// certificate from a throwaway CA, on an address of a documentation range inside a network
// namespace that the test process makes for itself (so no real interface is touched and the
// fetcher's refusal of loopback and private addresses stays as it is).
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace bracken::testing {

inline constexpr const char* FIXTURE_IPV4 = "198.51.100.7";
inline constexpr const char* FIXTURE_IPV6 = "2001:db8::7";

// Moves the calling thread, and every thread and child it starts later, into a new, empty
// network namespace whose loopback is up and also carries FIXTURE_IPV4 and FIXTURE_IPV6. Call
// it first thing in main, before any thread starts. Returns an empty text on success, else why
// it failed (for example when not running as root); the result is kept for
// test_network_error().
std::string enter_test_network();
const std::string& test_network_error();

// A certificate authority made at run time. Its certificate is written to ca_file(), the file
// to trust (CURL_CA_BUNDLE).
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }

  // A fresh key and a server certificate for the DNS names and IP addresses given.
  std::pair<EVP_PKEY*, X509*> issue(const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ip_addresses) const;

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;  // send the body gzip-compressed, with Content-Encoding: gzip
  // Misbehaviour: after `stall_after` body bytes, wait `stall` (woken when the site stops),
  // then send the rest, or close the connection at once when `close_early`.
  std::size_t stall_after = std::string::npos;
  std::chrono::milliseconds stall{0};
  bool close_early = false;
};

// What one request looked like when it arrived.
struct SeenRequest {
  std::string target;  // path and query
  std::string local_address;  // the address it was sent to
  std::map<std::string, std::string> headers;  // names lower-cased
};

class FixtureSite {
 public:
  // Serves HTTPS on address:port with a certificate for `names` and the address. Paths without
  // a route answer 404.
  FixtureSite(const TestCa& ca, std::string address, int port, std::vector<std::string> names);
  ~FixtureSite();
  FixtureSite(const FixtureSite&) = delete;
  FixtureSite& operator=(const FixtureSite&) = delete;

  void route(const std::string& target, CannedResponse response);
  std::vector<SeenRequest> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void handle(int fd);
  bool sleep_unless_stopped(std::chrono::milliseconds duration);

  std::string address_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mutex_;  // guards routes_, requests_, stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, CannedResponse> routes_;
  std::vector<SeenRequest> requests_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace bracken::testing
