/*
 * Answers HTTP requests from an in-memory file table on a single background thread, one connection
 * at a time. Tests change the table and the fault switches from their own threads; both sides meet
 * under `mutex_`. For each connection handle() reads the request head, waits if downloads are
 * held, then records the request and decides the whole reply under the lock, and sends it after
 * unlocking. A large file takes two requests: the first is redirected to a /cdn/ address made of
 * the content's SHA-256, the second looks the file up by that hash. ScopedEnv is independent of
 * the server and puts environment variables back.
 */
#include "support/fake_hub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace bracken::testing {

namespace {

std::string digest_hex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
  std::string hex;
  char buffer[3];
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits and the terminating NUL fill the three bytes exactly.
    std::snprintf(buffer, sizeof buffer, "%02x", out[i]);
    hex += buffer;
  }
  return hex;
}

// send() may take only part of the data, so this loops until all of it is gone. A closed
// connection or a send timeout gives false.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string FakeHub::sha256_hex(const std::string& content) { return digest_hex(EVP_sha256(), content); }

std::string FakeHub::git_sha1_hex(const std::string& content) {
  // Git hashes a header before the content: "hello" is hashed as "blob 5", a NUL byte, then
  // "hello". The NUL is added as a char because a string literal would end at it.
  return digest_hex(EVP_sha1(), "blob " + std::to_string(content.size()) + '\0' + content);
}

FakeHub::FakeHub() {
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname() reads back below; several hubs
  // can thus run side by side.
  sin.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
  socklen_t length = sizeof sin;
  // The calls stop at the first failure, so errno belongs to the one that failed.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &length) != 0)
    throw std::runtime_error(std::string("fake hub cannot listen: ") + std::strerror(errno));
  port_ = ntohs(sin.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since serve() uses both descriptors. The socket is listening already, so a
  // client that connects before the thread runs just waits in the backlog.
  thread_ = std::thread([this] { serve(); });
}

FakeHub::~FakeHub() {
  // The server thread may be waiting inside handle() for this release; without it join() would
  // never return.
  hold_downloads(false);
  std::uint64_t one = 1;
  // Makes `wake_fd_` readable, which ends the poll() in serve(). The descriptors are closed only
  // after the thread has ended.
  if (::write(wake_fd_, &one, sizeof one) < 0) std::perror("eventfd");
  thread_.join();
  ::close(wake_fd_);
  ::close(listen_fd_);
}

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHub::add_file(const std::string& repo, const std::string& path, const std::string& content, bool large) {
  std::lock_guard lock(mutex_);
  files_[repo + "/" + path] = {content, large};
}
void FakeHub::require_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  token_ = token;
}
// Files have to be added under the new name: requests for the old one are redirected before any
// file is looked up.
void FakeHub::rename_repo(const std::string& old_repo, const std::string& new_repo) {
  std::lock_guard lock(mutex_);
  renamed_[old_repo] = new_repo;
}
// The wait happens on the only server thread, so while one download is held, no other connection
// is answered either.
void FakeHub::hold_downloads(bool on) {
  {
    std::lock_guard lock(mutex_);
    hold_ = on;
  }
  released_.notify_all();
}
void FakeHub::corrupt_downloads(bool on) {
  std::lock_guard lock(mutex_);
  corrupt_ = on;
}
// `after_bytes` counts from the start of the body being sent, after any Range has been applied. A
// body no longer than that arrives whole, yet still uses up one of the `times`.
void FakeHub::cut_downloads(int times, std::size_t after_bytes) {
  std::lock_guard lock(mutex_);
  cuts_left_ = times;
  cut_after_ = after_bytes;
}
void FakeHub::ignore_range(bool on) {
  std::lock_guard lock(mutex_);
  ignore_range_ = on;
}
void FakeHub::override_etag(const std::string& etag) {
  std::lock_guard lock(mutex_);
  etag_override_ = etag;
}
void FakeHub::throttle_downloads(std::size_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  throttle_ = bytes_per_second;
}
// Requests of every kind count, HEAD and downloads included.
void FakeHub::fail_requests(int times) {
  std::lock_guard lock(mutex_);
  failures_left_ = times;
}
// Returns a copy, so the caller can look through it while the server goes on recording.
std::vector<HubRequest> FakeHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
void FakeHub::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeHub::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a shutdown wins over connections still waiting.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void FakeHub::handle(int fd) {
  // A client that goes silent blocks the only server thread for five seconds per read or write at
  // most.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string head;
  char buffer[4096];
  // Reads up to the blank line that ends the headers, or until 64 KiB have come. A client that
  // closes or times out earlier is dropped and not recorded.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  HubRequest seen;
  std::size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // In "HEAD /a HTTP/1.1" the spaces are at 4 and 7, so the target starts at 5 and is 7 - 4 - 1 =
  // 2 characters long.
  std::size_t first = line.find(' ');
  std::size_t second = line.find(' ', first + 1);
  seen.method = line.substr(0, first);
  seen.target = line.substr(first + 1, second - first - 1);
  for (std::size_t pos = line_end + 2; pos < head.size();) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string header = head.substr(pos, end - pos);
    std::size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      // Lower-cased because header names are case-insensitive; the lookups below and in tests use
      // lower case.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t value = header.find_first_not_of(' ', colon + 1);
      seen.headers[name] = value == std::string::npos ? "" : header.substr(value);
    }
    pos = end + 2;
  }

  // A held request is not in requests() yet, and the other switches are read only after the
  // release.
  if (seen.target.starts_with("/cdn/")) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !hold_; });
  }
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t cut_at = std::string::npos;
  std::size_t throttle = 0;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(seen);
    const std::string& target = seen.target;
    const std::string host = seen.headers.count("host") ? seen.headers.at("host") : "";
    std::size_t resolve = target.find("/resolve/main/");
    if (failures_left_ > 0) {
      --failures_left_;
      status = 503;
    } else if (target.starts_with("/cdn/") && host.starts_with("localhost")) {
      // The download host: large files by their SHA-256.
      std::string sha = target.substr(5);
      // Points into `files_`, so it is valid only while the lock is held; the content is copied
      // into `body` below.
      const File* file = nullptr;
      for (const auto& [key, f] : files_)
        if (f.large && sha256_hex(f.content) == sha) file = &f;
      if (!file) {
        status = 404;
      } else {
        body = file->content;
        // Changes the middle byte and keeps the length, so only a hash check notices. It happens
        // before the Range is cut out: a resume from beyond the middle gets correct bytes.
        if (corrupt_ && !body.empty()) body[body.size() / 2] ^= 0x55;
        auto range = seen.headers.find("range");
        if (range != seen.headers.end() && !ignore_range_ && range->second.starts_with("bytes=")) {
          // stoull() stops at the '-', so "bytes=600-" gives 600 and an end position is ignored.
          // For 1000 bytes the reply is "bytes 600-999/1000" with 400 bytes.
          std::size_t from = std::stoull(range->second.substr(6));
          // A client that already has the whole file asks from exactly its size and gets 416 here.
          if (from >= body.size()) {
            status = 416;
            headers.push_back({"Content-Range", "bytes */" + std::to_string(body.size())});
            body.clear();
          } else {
            status = 206;
            headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(body.size() - 1) + "/" +
                                                    std::to_string(body.size())});
            body = body.substr(from);
          }
        }
        throttle = throttle_;
        if (cuts_left_ > 0 && seen.method == "GET") {
          --cuts_left_;
          cut_at = cut_after_;
        }
      }
    } else if (resolve != std::string::npos && target.starts_with("/")) {
      std::string repo = target.substr(1, resolve - 1);
      // 14 is the length of "/resolve/main/". In "/org/m/resolve/main/a/b.json" it is found at 6,
      // giving the repo "org/m" and, from 20, the path "a/b.json".
      std::string path = target.substr(resolve + 14);
      auto moved = renamed_.find(repo);
      auto file = files_.find(repo + "/" + path);
      // Tested before renames and missing files, so without the token a client cannot tell whether
      // a file exists.
      if (!token_.empty() && (seen.headers.count("authorization") == 0 ||
                              seen.headers.at("authorization") != "Bearer " + token_)) {
        status = 401;
        headers.push_back({"X-Error-Code", "GatedRepo"});
        headers.push_back({"X-Error-Message", "Access to model " + repo + " is restricted."});
      } else if (moved != renamed_.end()) {
        status = 307;
        headers.push_back({"Location", "/" + moved->second + "/resolve/main/" + path});
      } else if (file == files_.end()) {
        status = 404;
        headers.push_back({"X-Error-Code", "EntryNotFound"});
        headers.push_back({"X-Repo-Commit", COMMIT});
      } else if (file->second.large) {
        const std::string& content = file->second.content;
        status = 302;
        headers.push_back({"X-Repo-Commit", COMMIT});
        // The override changes only this header; the Location still carries the true hash, so the
        // download is found.
        headers.push_back({"X-Linked-Etag", etag_override_.empty() ? "\"" + sha256_hex(content) + "\""
                                                                   : etag_override_});
        headers.push_back({"X-Linked-Size", std::to_string(content.size())});
        headers.push_back({"ETag", "\"" + git_sha1_hex(content) + "\""});
        headers.push_back({"Location", "http://localhost:" + std::to_string(port_) + "/cdn/" + sha256_hex(content)});
        body = "Found. Redirecting";
      } else {
        status = 200;
        headers.push_back({"X-Repo-Commit", COMMIT});
        headers.push_back({"ETag", "W/\"" + git_sha1_hex(file->second.content) + "\""});
        body = file->second.content;
      }
    } else {
      status = 404;
    }
  }

  // Content-Length is the full size even when the body will be cut, which is how a client can tell
  // that bytes are missing.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (!write_all(fd, out) || seen.method == "HEAD") return;
  // `cut_at` is npos unless a cut was taken, and npos is never below the size.
  if (cut_at < body.size()) {
    write_all(fd, std::string_view(body).substr(0, cut_at));
    return;  // hang up mid-body
  }
  if (throttle > 0) {
    // A tenth of a second's worth at a time.
    const std::size_t step = std::max<std::size_t>(1, throttle / 10);
    for (std::size_t at = 0; at < body.size(); at += step) {
      if (!write_all(fd, std::string_view(body).substr(at, step))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return;
  }
  write_all(fd, body);
}

ScopedEnv::~ScopedEnv() {
  // Backwards, so that a variable changed twice ends at its first saved value: A set to 1 and then
  // 2 saves "old" and "1", and restores "1" and then "old".
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second.first) ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // The flag tells an unset variable from an empty one. The value is copied because a later
  // setenv() may invalidate the pointer from getenv().
  saved_.push_back({name, {old != nullptr, old ? old : ""}});
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace bracken::testing
