// A model hub for tests: plain HTTP on 127.0.0.1, answering file requests the way the Hugging
// Face Hub does (metadata headers, large files redirected to a download host), with switches
// for the ways a real one misbehaves. The download host is the same server reached by the name
// "localhost", so a redirect to it leads to another host as far as a client can tell.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bracken::testing {

struct HubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
};

class FakeHub {
 public:
  static constexpr const char* COMMIT = "0123456789abcdef0123456789abcdef01234567";

  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string endpoint() const;  // http://127.0.0.1:{port}, for HF_ENDPOINT
  int port() const { return port_; }

  // A file of a repository at revision "main". Large files are answered with a redirect to the
  // download host and carry their SHA-256 as their identity; small ones are served directly
  // with the git blob's SHA-1.
  void add_file(const std::string& repo, const std::string& path, const std::string& content, bool large);
  static std::string sha256_hex(const std::string& content);
  static std::string git_sha1_hex(const std::string& content);

  // Misbehaviour.
  void require_token(const std::string& token);  // 401 GatedRepo without "Bearer {token}"
  void rename_repo(const std::string& old_repo, const std::string& new_repo);  // 307, relative
  // The download host answers nothing until released (a slow download, as long as a test needs).
  void hold_downloads(bool on);
  void corrupt_downloads(bool on);  // the download host flips a byte of large files
  void cut_downloads(int times, std::size_t after_bytes);  // hang up mid-body that many times
  void ignore_range(bool on);  // answer Range requests with the whole file (200)
  void fail_requests(int times);  // answer the next requests 503, that many of them
  void override_etag(const std::string& etag);  // sent as every large file's X-Linked-Etag
  // The download host sends large files at about this many bytes per second (0: at once), as
  // a slow line to the real hub would.
  void throttle_downloads(std::size_t bytes_per_second);

  std::vector<HubRequest> requests() const;
  void clear_requests();

 private:
  struct File {
    std::string content;
    bool large = false;
  };
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, File> files_;  // "{repo}/{path}"
  std::map<std::string, std::string> renamed_;
  std::string token_;
  bool hold_ = false;
  std::condition_variable released_;  // hold_ became false
  bool corrupt_ = false;
  int cuts_left_ = 0;
  std::size_t cut_after_ = 0;
  bool ignore_range_ = false;
  int failures_left_ = 0;
  std::string etag_override_;
  std::size_t throttle_ = 0;
  std::vector<HubRequest> requests_;
  std::thread thread_;
};

// Sets or unsets environment variables for the life of the object, and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

}  // namespace bracken::testing
