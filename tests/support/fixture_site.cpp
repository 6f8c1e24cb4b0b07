/*
 * Serves canned HTTPS replies on addresses that exist only inside a private network namespace,
 * with certificates signed by a throwaway CA. enter_test_network() has to come first, because the
 * addresses can be bound only after it; a TestCa then issues the certificate for each FixtureSite.
 * Every site has one thread that takes connections in turn: TLS handshake, request head,
 * recording, lookup in `routes_`, reply. Tests add routes and read requests from other threads
 * under `mutex_`, and the destructor uses `stopping_` and `wake_fd_` to end a stall or an idle
 * poll().
 */
#include "support/fixture_site.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bracken::testing {

namespace {

std::string& network_error() {
  // Starts out as an error, so a test that skips the setup sees a reason rather than an empty
  // string, which means success.
  static std::string error = "enter_test_network() was not called";
  return error;
}

[[noreturn]] void fail(const std::string& what) {
  char detail[256] = {};
  // Takes the oldest entry from OpenSSL's error queue, usually nearest to the cause.
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  throw std::runtime_error(what + ": " + detail);
}

void add_extension(X509* issuer, X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code the two certificates: "hash" is computed from the
  // subject's key, "keyid" is copied from the issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) fail("certificate extension");
  // X509_add_ext() stores a copy, so this one still has to be freed.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day; self-signed
// when `issuer` is null.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  // The caller owns the result, which is not signed yet: it can still take extensions, and needs
  // sign() afterwards.
  X509* cert = X509_new();
  if (!cert) fail("X509_new");
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  // The subject key identifier goes first: in a self-signed certificate the authority identifier
  // is read from the same certificate and would not find it otherwise. Both need the public key
  // set above.
  add_extension(signer, cert, NID_subject_key_identifier, "hash");
  add_extension(signer, cert, NID_authority_key_identifier, "keyid:always");
  return cert;
}

// Must come after the last extension, since the signature covers them all.
void sign(X509* cert, EVP_PKEY* key) {
  if (!X509_sign(cert, key, EVP_sha256())) fail("X509_sign");
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Large enough for the worst case, so one deflate() call with Z_FINISH completes the stream; any
  // result but Z_STREAM_END is an error.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // SSL_write() takes an int length, so large bodies go out in pieces of at most 1 MiB.
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string enter_test_network() {
  std::string& error = network_error();
  // Moves only the calling thread; threads started later inherit the namespace, those already
  // running stay outside. Call it before any are started.
  if (unshare(CLONE_NEWNET) != 0) {
    error = std::string("cannot create a network namespace (needs root): ") + std::strerror(errno);
    return error;
  }
  // A new namespace has only a loopback interface, and that is down, so it is brought up first.
  // Both addresses come from ranges reserved for documentation. "nodad" skips duplicate address
  // detection, during which the IPv6 address could not be bound yet.
  const char* commands[] = {
      "ip link set lo up",
      "ip addr add 198.51.100.7/32 dev lo",
      "ip -6 addr add 2001:db8::7/128 dev lo nodad",
  };
  for (const char* command : commands) {
    // Sets PATH for this command because `ip` often lives in an sbin directory, and joins stderr
    // to the output so the error text can quote it.
    const std::string line = std::string("PATH=/usr/sbin:/sbin:/usr/bin:/bin ") + command + " 2>&1";
    std::string output;
    // Stays -1 when popen() itself fails, so that case is reported below as well.
    int status = -1;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
      char buf[256];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
      status = ::pclose(pipe);
    }
    if (status != 0) {
      error = std::string("failed in the test network namespace: ") + command + " (status " +
              std::to_string(status) + "): " + output;
      return error;
    }
  }
  error.clear();
  return error;
}

const std::string& test_network_error() { return network_error(); }

// Builds a self-signed root and writes its certificate, not its key, to `ca_file_` for clients to
// trust. The two extensions mark it as allowed to sign other certificates.
TestCa::TestCa() {
  key_ = EVP_EC_gen("P-256");
  if (!key_) fail("EVP_EC_gen");
  cert_ = make_certificate(key_, "Bracken Test CA", nullptr, 1);
  add_extension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  sign(cert_, key_);
  ca_file_ = dir_ / "ca.pem";
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + ca_file_.string());
  bool ok = PEM_write_X509(f, cert_) == 1;
  std::fclose(f);
  if (!ok) fail("PEM_write_X509");
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

// The caller owns both returned objects and frees them. At least one name or address is needed:
// with both lists empty, at(0) throws.
std::pair<EVP_PKEY*, X509*> TestCa::issue(const std::vector<std::string>& dns_names,
                                          const std::vector<std::string>& ip_addresses) const {
  // Shared by all TestCa objects, so no two issued certificates have the same serial number, even
  // when issued from different threads.
  static std::atomic<long> serial{100};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("EVP_EC_gen");
  const std::string cn = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
  X509* cert = make_certificate(key, cn.c_str(), cert_, serial++);
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& a : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + a;
  add_extension(cert_, cert, NID_subject_alt_name, san.c_str());
  add_extension(cert_, cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert_, cert, NID_key_usage, "critical,digitalSignature");
  add_extension(cert_, cert, NID_ext_key_usage, "serverAuth");
  // Signed with the CA's key, not the new one; that links the certificate to the root.
  sign(cert, key_);
  return {key, cert};
}

FixtureSite::FixtureSite(const TestCa& ca, std::string address, int port,
                         std::vector<std::string> names)
    : address_(std::move(address)) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
  // The address is always in the certificate, so a client may connect by IP as well as by any of
  // `names`.
  auto [key, cert] = ca.issue(names, {address_});
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1)
    fail("SSL_CTX");
  // The context holds its own references by now, so these can be dropped.
  X509_free(cert);
  EVP_PKEY_free(key);

  sockaddr_storage storage{};
  socklen_t length = 0;
  // Only IPv6 addresses contain a colon. `storage` is large enough for either family, and `length`
  // tells bind() which part is used.
  const bool v6 = address_.find(':') != std::string::npos;
  if (v6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address_.c_str(), &sin6->sin6_addr);
    length = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address_.c_str(), &sin->sin_addr);
    length = sizeof *sin;
  }
  listen_fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a later site bind the same port while closed connections of an earlier one are still in
  // TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      listen(listen_fd_, 16) != 0)
    throw std::runtime_error("cannot listen on " + address_ + ":" + std::to_string(port) + ": " +
                             std::strerror(errno));
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  // Last, because the thread uses the context and both descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

FixtureSite::~FixtureSite() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so that a stalled reply cannot miss it between testing the flag and
    // going to sleep.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  std::uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) std::perror("eventfd");
  // The thread has to end before the descriptors and the context it uses are released.
  thread_.join();
  close(wake_fd_);
  close(listen_fd_);
  SSL_CTX_free(ctx_);
}

// Replaces an earlier response for the same target, and may be called while the site is running.
// The target is matched whole, query string included.
void FixtureSite::route(const std::string& target, CannedResponse response) {
  std::lock_guard lock(mutex_);
  routes_[target] = std::move(response);
}

std::vector<SeenRequest> FixtureSite::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// True when the full time has passed, false as soon as the site is being destroyed, so a long
// stall does not hold up the destructor.
bool FixtureSite::sleep_unless_stopped(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

void FixtureSite::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so connections that fail in TLS are included, unlike in
    // requests().
    ++connections_;
    handle(fd);
    close(fd);
  }
}

void FixtureSite::handle(int fd) {
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Freed on every return below. SSL_set_fd() does not hand over the descriptor, which serve()
  // closes.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  // A client that rejects the certificate usually ends here, with no request recorded.
  if (SSL_accept(ssl.get()) != 1) return;

  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }

  SeenRequest seen;
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t first = request_line.find(' ');
  std::size_t second = request_line.find(' ', first + 1);
  seen.target = request_line.substr(first + 1, second - first - 1);
  // Walks the header lines up to the blank one. Names are lower-cased, leading spaces of a value
  // are dropped, and a repeated header keeps its last value.
  for (std::size_t pos = line_end + 2; pos < head.size();) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      seen.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    pos = end + 2;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // Asks the socket which local address the client reached, rather than relying on the Host
  // header.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  char text[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
  seen.local_address = text;

  CannedResponse response;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(seen);
    auto it = routes_.find(seen.target);
    // Copied, so the lock is free during sending and stalls, and route() can change the table
    // meanwhile.
    if (it != routes_.end()) response = it->second;
    else response = {404, {{"Content-Type", "text/html"}}, "<title>Not here</title>"};
  }

  // Content-Length and `stall_after` both count the bytes sent, which are the compressed ones when
  // gzip is on.
  std::string body = response.gzip ? gzip(response.body) : response.body;
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (response.gzip) out += "Content-Encoding: gzip\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (!write_all(ssl.get(), out)) return;

  std::string_view rest = body;
  // With 100 bytes and `stall_after` 40, 40 are sent, the pause follows, then the other 60. A
  // value at or beyond the size means no stall.
  if (response.stall_after < rest.size()) {
    if (!write_all(ssl.get(), rest.substr(0, response.stall_after))) return;
    rest.remove_prefix(response.stall_after);
    bool slept = sleep_unless_stopped(response.stall);
    if (response.close_early || !slept) return;  // hang up mid-body
  }
  // The TLS close notice is sent only after a complete body; a reply that hangs up early lacks
  // both the remaining bytes and the notice.
  if (write_all(ssl.get(), rest)) SSL_shutdown(ssl.get());
}

}  // namespace bracken::testing
