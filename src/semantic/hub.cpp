#include "semantic/hub.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "fetch/errors.hpp"
#include "fetch/html.hpp"
#include "fetch/http_client.hpp"
#include "fetch/url.hpp"
#include "store/store.hpp"
#include "semantic/embed.hpp"
#include "util/console.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace bracken::semantic {

namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_ENDPOINT = "https://huggingface.co";
constexpr int MAX_REDIRECTS = 10;
constexpr int ATTEMPTS = 3;  // for connection failures and 5xx answers
constexpr long STALL_TIMEOUT_S = 30;  // no byte for this long ends an attempt

struct ModelFile {
  const char* in_repo;
  const char* local;
};
constexpr std::array<ModelFile, 3> MODEL_FILES{{
    {"onnx/model_quantized.onnx", "model.onnx"},
    {"tokenizer.json", "tokenizer.json"},
    {"tokenizer_config.json", "tokenizer_config.json"},
}};

using Kind = HubError::Kind;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path home_dir() {
  std::string home = env("HOME");
  if (home.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) throw HubError(Kind::io, "Cannot find the home folder (HOME is not set)");
  return home;
}

bool offline() {
  std::string v = env("HF_HUB_OFFLINE");
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string endpoint() {
  std::string e = env("HF_ENDPOINT");
  if (e.empty()) e = DEFAULT_ENDPOINT;
  while (e.ends_with('/')) e.pop_back();
  return e;
}

bool is_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A name that is safe as one path component: what the Hub sends becomes a file name, so a
// hostile mirror must not be able to climb out of the cache with it.
bool safe_component(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 255) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

// A relative path of safe components: no absolute path, no "..".
bool safe_relative(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (!safe_component(path.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string read_trimmed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(util::trim(text));
}

// HF_TOKEN, else the token a Hub login saved (HF_TOKEN_PATH, else {HF_HOME}/token).
std::string hub_token() {
  if (std::string token = env("HF_TOKEN"); !token.empty()) return token;
  fs::path file = env("HF_TOKEN_PATH");
  if (file.empty()) {
    if (std::string home = env("HF_HOME"); !home.empty()) file = fs::path(home) / "token";
    else if (std::string xdg = env("XDG_CACHE_HOME"); !xdg.empty()) file = fs::path(xdg) / "huggingface" / "token";
    else file = home_dir() / ".cache" / "huggingface" / "token";
  }
  return read_trimmed(file);
}

// A write into the cache that failed with `error`: a full disk is told apart, since freeing
// space, not another download, is what helps.
HubError write_error(const std::string& message, const std::error_code& error) {
  return HubError(util::is_disk_full(error) ? Kind::disk_full : Kind::io, message);
}

// Writes `content` as the whole of `file` (see util/files.hpp).
void write_atomically(const fs::path& file, std::string_view content) {
  try {
    util::write_file_atomically(file, content);
  } catch (const std::system_error& e) {
    throw write_error(e.what(), e.code());
  }
}

// --- HTTP -------------------------------------------------------------------------------

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(const std::string& url) {
  try {
    const fetch::ParsedUrl u = fetch::_parse_url(url);
    const int port = u.port.value_or(u.scheme == "https" ? 443 : u.scheme == "http" ? 80 : 0);
    return Origin{u.scheme, u.host, std::to_string(port)};
  } catch (const fetch::TargetCheckError&) {
    return {};  // a malformed port: no origin, so never the token's
  }
}

// `location` (absolute or relative) against `base`, without a fragment.
std::string resolve_url(const std::string& base, const std::string& location) {
  std::string next = fetch::resolve_reference(base, location);
  if (std::size_t hash = next.find('#'); hash != std::string::npos) next.resize(hash);
  std::string scheme;
  try {
    const fetch::ParsedUrl u = fetch::_parse_url(next);
    if (u.host.empty()) throw HubError(Kind::bad_response, "Unusable redirect to " + location + " from " + base);
    scheme = u.scheme;
  } catch (const fetch::TargetCheckError&) {
    throw HubError(Kind::bad_response, "Unusable redirect to " + location + " from " + base);
  }
  if (scheme != "http" && scheme != "https")
    throw HubError(Kind::bad_response, "Redirect to a scheme other than http and https: " + location);
  return next;
}

// Answers as the fetch module's client gives them: status, lower-cased headers, Location.
using Answer = fetch::HttpResponse;

// Where the body of a 2xx answer goes (see fetch::BodySink).
using Sink = fetch::BodySink;

// Remembers whether the sink refused the answer or could not store its bytes: the client then
// only says the transfer broke.
class Watched : public fetch::BodySink {
 public:
  explicit Watched(Sink* sink) : sink_(sink) {}
  bool begin(const Answer& answer) override { return kept(sink_->begin(answer)); }
  bool write(std::string_view bytes) override { return kept(sink_->write(bytes)); }
  bool refused() const { return refused_; }

 private:
  bool kept(bool ok) {
    refused_ = refused_ || !ok;
    return ok;
  }
  Sink* sink_;
  bool refused_ = false;
};

struct NetworkFailure {
  std::string message;
};

// One request, no redirect followed, on the fetch module's client: no total time limit (a
// large file takes what it takes), STALL_TIMEOUT without a byte ends it, the bytes as sent.
// Throws NetworkFailure when the exchange breaks, HubError(io) when the sink refused the
// answer, and HubError(cancelled) when the program is stopping.
Answer perform(const char* method, const std::string& url, const std::vector<std::string>& headers,
               Sink* sink) {
  fetch::HttpOptions options;
  options.head = std::strcmp(method, "HEAD") == 0;
  options.headers = headers;
  options.decode_content = false;  // sizes and checksums are those of the bytes as stored
  options.stall_timeout = std::chrono::seconds(STALL_TIMEOUT_S);
  options.total_timeout = std::nullopt;
  std::optional<Watched> watched;
  if (sink) options.sink = &watched.emplace(sink);
  try {
    return fetch::http_request(url, options);
  } catch (const fetch::FetchError& e) {
    if (watched && watched->refused()) throw HubError(Kind::io, "Cannot store the download of " + url);
    if (e.kind() == fetch::FetchError::Kind::cancelled) throw HubError(Kind::cancelled, e.what());
    throw NetworkFailure{e.what()};
  } catch (const fetch::TargetCheckError& e) {
    throw NetworkFailure{e.what()};
  }
}

HubError status_error(const Answer& a, const std::string& what) {
  std::string message = fmt::format("The Hub answered {} for {}", a.status, what);
  if (auto code = a.header("x-error-code")) message += ": " + *code;
  if (auto text = a.header("x-error-message")) message += ": " + *text;
  if (a.status == 401 && hub_token().empty())
    message += " (a gated or private repository needs a token in HF_TOKEN)";
  return HubError(Kind::http_status, message, a.status);
}

void back_off(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(250 * (1 << attempt)));
}

struct Reply {
  Answer answer;
  std::string url;  // the URL that gave the answer
};

// One request, following redirects while `follow` accepts the next URL, with the token sent
// only to `token_origin`. Connection failures and 5xx answers are tried `attempts` times in
// all, with a growing pause.
Reply request(const char* method, const std::string& url, const Origin& token_origin,
              const std::string& token, const std::function<bool(const std::string&)>& follow,
              const std::vector<std::string>& extra_headers, Sink* sink, int attempts) {
  for (int attempt = 0;; ++attempt) {
    std::string current = url;
    try {
      for (int hop = 0;; ++hop) {
        std::vector<std::string> headers = extra_headers;
        headers.push_back("Accept-Encoding: identity");
        if (!token.empty() && origin_of(current) == token_origin)
          headers.push_back("Authorization: Bearer " + token);
        Answer a = perform(method, current, headers, sink);
        auto location = a.header("location");
        if (a.status >= 300 && a.status < 400 && location) {
          std::string next = resolve_url(current, *location);
          if (follow(next)) {
            if (hop >= MAX_REDIRECTS) throw HubError(Kind::bad_response, "Too many redirects from " + url);
            current = next;
            continue;
          }
        }
        if (a.status >= 500 && attempt + 1 < attempts) break;  // tried again below
        return {a, current};
      }
    } catch (const NetworkFailure& failure) {
      if (attempt + 1 >= attempts)
        throw HubError(Kind::network, "Cannot reach " + current + ": " + failure.message);
    }
    back_off(attempt);
  }
}

// --- cache ------------------------------------------------------------------------------

std::string repo_folder_name(const std::string& repo_id) {
  std::string name = "models--";
  for (char c : repo_id) {
    if (c == '/') name += "--";
    else name.push_back(c);
  }
  return name;
}

// The file already in the cache for `revision`, if any.
std::optional<fs::path> cached(const fs::path& repo_dir, const std::string& revision,
                               const std::string& path_in_repo) {
  std::string commit = is_hex(revision, 40) ? revision : read_trimmed(repo_dir / "refs" / revision);
  if (!safe_component(commit)) return std::nullopt;
  fs::path file = repo_dir / "snapshots" / commit / path_in_repo;
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) return file;  // follows the symlink: the blob is there
  return std::nullopt;
}

// Holds an exclusive lock on a file for its lifetime (the lock other Hub clients take too).
class FileLock {
 public:
  explicit FileLock(const fs::path& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw HubError(Kind::io, "Cannot open the lock " + file.string() + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw HubError(Kind::io, "Cannot lock " + file.string() + ": " + std::strerror(errno));
      }
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { reset(); }
  void reset() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The large download in hand, for the model's state on the pages (one at a time: the model
// loader is the only caller that fetches large files).
std::atomic<std::uintmax_t> _download_done{0};
std::atomic<std::uintmax_t> _download_total{0};

// Progress of a large download on the console: a line at the start, then one at every quarter.
class Progress {
 public:
  Progress(std::string name, std::uintmax_t total) : name_(std::move(name)), total_(total) {
    _download_total.store(total, std::memory_order_relaxed);
    _download_done.store(0, std::memory_order_relaxed);
  }
  // Announces the download once, and a resumption after what an earlier run left.
  void start(std::uintmax_t done) {
    _download_done.store(done, std::memory_order_relaxed);
    shown_ = total_ ? static_cast<int>(std::min(done, total_) * 4 / total_) : 4;
    if (announced_ && done == 0) return;
    if (announced_ && done > 0 && done == resumed_at_) return;
    announced_ = true;
    resumed_at_ = done;
    util::say(fmt::format("Downloading {} ({:.1f} MB){}", name_, total_ / 1e6,
                          done ? fmt::format(", resuming at {:.1f} MB", done / 1e6) : ""));
  }
  void at(std::uintmax_t done) {
    _download_done.store(done, std::memory_order_relaxed);
    if (total_ == 0) return;
    int quarter = static_cast<int>(std::min<std::uintmax_t>(done, total_) * 4 / total_);
    if (quarter <= shown_) return;
    shown_ = quarter;
    util::say(fmt::format("Downloading {}: {:.1f} of {:.1f} MB ({}%)", name_, done / 1e6, total_ / 1e6,
                          quarter * 25));
  }

 private:
  std::string name_;
  std::uintmax_t total_;
  int shown_ = 0;
  bool announced_ = false;
  std::uintmax_t resumed_at_ = 0;
};

}  // namespace

DownloadProgress hub_download_progress() {
  return {_download_done.load(std::memory_order_relaxed), _download_total.load(std::memory_order_relaxed)};
}

void reset_download_progress() {
  _download_total.store(0, std::memory_order_relaxed);
  _download_done.store(0, std::memory_order_relaxed);
}

namespace {

struct Metadata {
  std::string commit;
  std::string etag;
  std::optional<std::uintmax_t> size;
  std::string download_url;
};

std::string normalise_etag(std::string etag) {
  if (etag.starts_with("W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

Metadata metadata(const std::string& url, const std::string& token, const std::string& what) {
  const Origin hub = origin_of(url);
  // A renamed repository answers with a redirect on the same host: follow those only. A
  // redirect elsewhere leads to the download host of a large file, fetched afterwards.
  auto same_host = [&](const std::string& next) { return origin_of(next) == hub; };
  Reply r = request("HEAD", url, hub, token, same_host, {}, nullptr, ATTEMPTS);
  const Answer& a = r.answer;
  const bool redirect = a.status >= 300 && a.status < 400 && a.header("location");
  if (!(a.status >= 200 && a.status < 300) && !redirect) throw status_error(a, what);
  Metadata m;
  m.commit = a.header("x-repo-commit").value_or("");
  m.etag = normalise_etag(a.header("x-linked-etag").value_or(a.header("etag").value_or("")));
  std::string size = a.header("x-linked-size").value_or(a.header("content-length").value_or(""));
  if (!size.empty()) {
    if (size.find_first_not_of("0123456789") != std::string::npos || size.size() > 18)
      throw HubError(Kind::bad_response, "Unusable file size \"" + size + "\" for " + what);
    m.size = std::stoull(size);
  }
  if (!safe_component(m.commit))
    throw HubError(Kind::bad_response, "No usable commit (X-Repo-Commit) in the Hub's answer for " + what);
  if (!safe_component(m.etag))
    throw HubError(Kind::bad_response, "No usable ETag in the Hub's answer for " + what);
  m.download_url = redirect ? resolve_url(r.url, *a.header("location")) : r.url;
  return m;
}

// Writes a download to blobs/{etag}.incomplete, after what an earlier attempt left there.
class PartialFile : public Sink {
 public:
  PartialFile(fs::path path, std::optional<std::uintmax_t> size, std::optional<Progress>& progress)
      : path_(std::move(path)), size_(size), progress_(progress) {}
  ~PartialFile() override { close(); }

  // Opens the file for the next attempt and returns how many bytes it keeps (hashed already).
  std::uintmax_t reopen() {
    close();
    bad_range_ = false;
    std::error_code ec;
    std::uintmax_t have = fs::exists(path_, ec) ? fs::file_size(path_, ec) : 0;
    if (ec || (size_ && have >= *size_)) have = 0;  // nothing to resume, or a wrong leftover
    out_ = std::fopen(path_.c_str(), have ? "r+b" : "wb");
    if (!out_) throw HubError(Kind::io, "Cannot write " + path_.string() + ": " + std::strerror(errno));
    sha_.reset();
    std::vector<char> buffer(1 << 16);
    std::uintmax_t hashed = 0;
    while (hashed < have) {
      std::size_t n = std::fread(buffer.data(), 1, std::min<std::uintmax_t>(have - hashed, buffer.size()), out_);
      if (n == 0) break;
      sha_.update(std::string_view(buffer.data(), n));
      hashed += n;
    }
    truncate_at(hashed);
    if (progress_) progress_->start(hashed);
    return hashed;
  }

  bool begin(const Answer& answer) override {
    if (answer.status == 206) {
      // Only a part that starts where ours ends can be appended.
      std::string range = answer.header("content-range").value_or("");
      bad_range_ = !range.starts_with(fmt::format("bytes {}-", written_));
      return !bad_range_;
    }
    if (written_ > 0) {  // the whole file again: start over
      sha_.reset();
      if (!truncate_at(0)) return false;
      if (progress_) progress_->start(0);
    }
    return true;
  }

  bool write(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
      write_errno_ = errno;
      return false;
    }
    sha_.update(bytes);
    written_ += bytes.size();
    if (progress_) progress_->at(written_);
    return true;
  }

  // Whether the last answer was a part that does not continue ours (then start over).
  bool bad_range() const { return bad_range_; }

  // Flushes and closes; returns the content's length and SHA-256.
  std::pair<std::uintmax_t, std::string> finish() {
    bool ok = std::fflush(out_) == 0 && ::fsync(::fileno(out_)) == 0;
    if (!ok) write_errno_ = errno;
    close();
    if (!ok) throw write_error("Cannot write " + path_.string(), std::error_code(write_errno_, std::generic_category()));
    return {written_, sha_.hex()};
  }

  // The errno of the last write that failed (0: none).
  int write_errno() const { return write_errno_; }

 private:
  bool truncate_at(std::uintmax_t length) {
    written_ = length;
    return std::fflush(out_) == 0 && ::ftruncate(::fileno(out_), static_cast<off_t>(length)) == 0 &&
           std::fseek(out_, static_cast<long>(length), SEEK_SET) == 0;
  }
  void close() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }

  fs::path path_;
  std::optional<std::uintmax_t> size_;
  std::optional<Progress>& progress_;
  std::FILE* out_ = nullptr;
  Sha256 sha_;
  std::uintmax_t written_ = 0;
  bool bad_range_ = false;
  int write_errno_ = 0;
};

// Fetches the content of blobs/{etag} through blobs/{etag}.incomplete, checked before rename.
void fetch_blob(const Metadata& m, const fs::path& blob, const Origin& hub, const std::string& token,
                const std::string& what) {
  fs::path partial = blob;
  partial += ".incomplete";
  const bool lfs = is_hex(m.etag, 64);
  std::optional<Progress> progress;
  if (lfs) progress.emplace(what, m.size.value_or(0));
  PartialFile file(partial, m.size, progress);
  auto anywhere = [](const std::string&) { return true; };
  for (int attempt = 0;; ++attempt) {
    std::uintmax_t have = file.reopen();
    std::vector<std::string> range;
    if (have) range.push_back(fmt::format("Range: bytes={}-", have));
    const bool last = attempt + 1 >= ATTEMPTS;
    try {
      Reply r = request("GET", m.download_url, hub, token, anywhere, range, &file, 1);
      const Answer& a = r.answer;
      if (a.status == 416 && have) {  // our part does not fit the file: start over
        std::error_code ec;
        fs::remove(partial, ec);
        if (!last) continue;
      }
      if (a.status >= 500 && !last) {
        back_off(attempt);
        continue;
      }
      if (a.status < 200 || a.status >= 300) throw status_error(a, what);
    } catch (const HubError& e) {
      if (e.kind() == Kind::io && file.write_errno() != 0) {
        // The download could not be stored: say why, and never fetch it again for that.
        throw write_error(fmt::format("Cannot store the download of {}: {}", what, std::strerror(file.write_errno())),
                          std::error_code(file.write_errno(), std::generic_category()));
      }
      if (file.bad_range() && !last) {
        std::error_code ec;
        fs::remove(partial, ec);
        continue;
      }
      if (e.kind() != Kind::network || last) throw;
      back_off(attempt);
      continue;  // resumes after what arrived
    }
    break;
  }
  auto [length, sha256] = file.finish();
  std::error_code ec;
  if (m.size && length != *m.size) {
    fs::remove(partial, ec);
    throw HubError(Kind::size_mismatch,
                   fmt::format("Download of {} has {} bytes, the Hub said {}", what, length, *m.size));
  }
  if (lfs && !util::iequals(sha256, m.etag)) {
    fs::remove(partial, ec);
    throw HubError(Kind::checksum_mismatch,
                   fmt::format("Download of {} has SHA-256 {}, the Hub said {}", what, sha256, m.etag));
  }
  try {
    util::rename_durably(partial, blob);
  } catch (const std::system_error& e) {
    throw write_error(e.what(), e.code());
  }
}

// snapshots/{commit}/{path} -> ../../blobs/{etag} (one more ".." per folder inside the repo),
// made under a temporary name and renamed over whatever was there.
void link_snapshot(const fs::path& repo_dir, const Metadata& m, const std::string& path_in_repo) {
  fs::path link = repo_dir / "snapshots" / m.commit / path_in_repo;
  fs::path target = "..";
  target /= "..";
  for (std::size_t slash = path_in_repo.find('/'); slash != std::string::npos;
       slash = path_in_repo.find('/', slash + 1))
    target /= "..";
  target = target / "blobs" / m.etag;
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  fs::path tmp = link;
  tmp += fmt::format(".tmp-{}", ::getpid());
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp, ec);
  if (!ec) fs::rename(tmp, link, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw HubError(Kind::io, "Cannot link " + link.string() + " to its blob");
  }
}

}  // namespace

fs::path hub_cache_dir() {
  if (std::string v = env("HF_HUB_CACHE"); !v.empty()) return v;
  if (std::string v = env("HF_HOME"); !v.empty()) return fs::path(v) / "hub";
  if (std::string v = env("XDG_CACHE_HOME"); !v.empty()) return fs::path(v) / "huggingface" / "hub";
  return home_dir() / ".cache" / "huggingface" / "hub";
}

fs::path hub_download(const std::string& repo_id, const std::string& path_in_repo,
                      const std::string& revision) {
  if (!safe_relative(repo_id) || repo_id.find('/') == std::string::npos || !safe_relative(path_in_repo) ||
      !safe_relative(revision))
    throw HubError(Kind::bad_response, "Not a usable repository file: " + repo_id + "/" + path_in_repo +
                                           " at " + revision);
  const std::string what = repo_id + "/" + path_in_repo;
  const fs::path cache = hub_cache_dir();
  const fs::path repo_dir = cache / repo_folder_name(repo_id);
  if (auto file = cached(repo_dir, revision, path_in_repo)) return *file;
  if (offline())
    throw HubError(Kind::offline_missing,
                   fmt::format("HF_HUB_OFFLINE is set and {} (revision {}) is not in the Hub cache at {}", what,
                               revision, cache.string()));

  const std::string token = hub_token();
  const std::string url =
      endpoint() + "/" + percent_encode_path(repo_id) + "/resolve/" + percent_encode_path(revision) + "/" +
      percent_encode_path(path_in_repo);
  Metadata m = metadata(url, token, what);

  std::error_code ec;
  const fs::path locks = cache / ".locks" / repo_folder_name(repo_id);
  for (const fs::path& dir : {repo_dir / "blobs", repo_dir / "refs", locks}) {
    fs::create_directories(dir, ec);
    if (ec) throw HubError(Kind::io, "Cannot create " + dir.string() + ": " + ec.message());
  }

  const fs::path blob = repo_dir / "blobs" / m.etag;
  {
    FileLock lock(locks / (m.etag + ".lock"));
    if (!fs::is_regular_file(blob, ec)) fetch_blob(m, blob, origin_of(url), token, what);
    link_snapshot(repo_dir, m, path_in_repo);
  }
  if (revision != m.commit) write_atomically(repo_dir / "refs" / revision, m.commit);
  return repo_dir / "snapshots" / m.commit / path_in_repo;
}

void _ensure_model() {
  const fs::path dir = MODEL_DIR();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw HubError(Kind::io, "Cannot create " + dir.string() + ": " + ec.message());
  if (fs::exists(dir / "model.onnx", ec) && fs::exists(dir / "tokenizer.json", ec)) return;
  for (const ModelFile& f : MODEL_FILES) {
    const fs::path local = dir / f.local;
    if (fs::exists(local, ec)) continue;
    const fs::path source = hub_download(std::string(MODEL_ID), f.in_repo);
    // Copied whole or not at all: a cut copy never looks like a model file.
    try {
      util::copy_file_atomically(source, local);
    } catch (const std::system_error& e) {
      throw HubError(Kind::io, "Cannot copy " + source.string() + " to " + local.string() + ": " + e.what());
    }
  }
}

}  // namespace bracken::semantic
