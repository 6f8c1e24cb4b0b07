#include "fetch/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "fetch/errors.hpp"
#include "util/text.hpp"

namespace bracken::fetch {

namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
  std::string_view view() const { return text ? std::string_view(text) : std::string_view(); }
};

// Set by cancel_fetches(): read by every transfer's progress callback.
std::atomic<bool> fetches_cancelled{false};

// libcurl calls it at least once a second while a transfer runs; non-zero aborts it.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return fetches_cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An address in binary form, for comparing what libcurl is about to connect to with what was
// checked.
struct BinaryAddress {
  int family = 0;
  unsigned char bytes[16] = {};
  bool operator==(const BinaryAddress& o) const {
    return family == o.family && std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
  }
};

// Parses an address in text form ("%zone" ignored); empty family when it is none.
BinaryAddress parse_address(std::string_view text) {
  BinaryAddress a;
  std::string plain(text.substr(0, text.find('%')));
  if (inet_pton(AF_INET, plain.c_str(), a.bytes) == 1) a.family = AF_INET;
  else if (inet_pton(AF_INET6, plain.c_str(), a.bytes) == 1) a.family = AF_INET6;
  return a;
}

struct Transfer {
  CURL* handle = nullptr;
  HttpResponse head;  // status line and headers of the latest answer, as they arrive
  std::string body;
  bool too_large = false;
  BodySink* sink = nullptr;
  bool sink_begun = false;   // the sink has seen this answer's head
  bool drop_body = false;    // a sink's transfer, and the answer is not a 2xx one
  bool pinned = false;       // connect only to `allowed`
  std::vector<BinaryAddress> allowed;
  std::string refused;  // an address libcurl tried that was not checked
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->sink) {
    if (!t->sink_begun) {
      t->sink_begun = true;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->head.status);
      t->drop_body = t->head.status < 200 || t->head.status >= 300;  // an error page
      if (!t->drop_body && !t->sink->begin(t->head)) return 0;  // ends the transfer
    }
    if (t->drop_body) return n;
    return t->sink->write(std::string_view(data, n)) ? n : 0;
  }
  if (t->body.size() + n > MAX_BODY_BYTES) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

// Keeps the reason phrase of the latest status line ("HTTP/1.1 404 Not Found") and the headers
// that follow it; a new status line (after "100 Continue", say) starts over.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    t->head.reason = second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
    t->head.headers.clear();
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t->head.headers[name] = std::string(util::trim(line.substr(colon + 1)));
  }
  return size * count;
}

// The last line of defence: libcurl may open a connection only to a checked address.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->pinned && purpose == CURLSOCKTYPE_IPCXN) {
    BinaryAddress a;
    char text[INET6_ADDRSTRLEN] = {};
    if (address->family == AF_INET) {
      a.family = AF_INET;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&address->addr);
      std::memcpy(a.bytes, &sin->sin_addr, 4);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (address->family == AF_INET6) {
      a.family = AF_INET6;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      std::memcpy(a.bytes, &sin6->sin6_addr, 16);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    }
    bool ok = false;
    for (const auto& allowed : t->allowed) ok = ok || (a.family != 0 && allowed == a);
    if (!ok) {
      t->refused = text;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Bytes a request line cannot carry (blanks, controls, non-ASCII) as %XX; the rest as it is.
std::string wire_url(std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Failures of the TLS handshake or of the certificate check.
bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

template <class T>
void setopt(CURL* h, CURLoption option, T value) {
  if (CURLcode rc = curl_easy_setopt(h, option, value); rc != CURLE_OK)
    throw FetchError(FetchError::Kind::network, curl_easy_strerror(rc));
}

}  // namespace

void cancel_fetches() { fetches_cancelled = true; }
void resume_fetches() { fetches_cancelled = false; }

std::optional<std::string> HttpResponse::header(const std::string& lower_case_name) const {
  const auto it = headers.find(lower_case_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

namespace {

// One exchange; `target`, when given, is what the URL's host and port were checked against,
// and the only addresses it may connect to.
HttpResponse exchange(const std::string& url, const CheckedTarget* target, const HttpOptions& options) {
  global_init();
  if (fetches_cancelled) throw FetchError(FetchError::Kind::cancelled, FETCH_CANCELLED_TEXT);

  // The URL is parsed once, by libcurl, and the request uses that very parse: the host and
  // port it will connect to are the ones compared with what was checked.
  Url parsed(curl_url(), curl_url_cleanup);
  if (!parsed) throw FetchError(FetchError::Kind::network, "Out of memory");
  const std::string on_wire = wire_url(url);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, on_wire.c_str(), 0); rc != CURLUE_OK)
    throw TargetCheckError(curl_url_strerror(rc));
  CurlText scheme, host, port;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0);
  const bool web = scheme.view() == "http" || scheme.view() == "https";

  List resolve(nullptr, curl_slist_free_all);
  Transfer transfer;
  transfer.sink = options.sink;
  transfer.pinned = target != nullptr;
  if (target) {
    for (const auto& a : target->addresses) transfer.allowed.push_back(parse_address(a.address));
  }
  if (target && web) {
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) != CURLUE_OK)
      throw TargetCheckError("No hostname in URL: " + url);
    std::string_view curl_host = host.view();
    if (curl_host.starts_with('[') && curl_host.ends_with(']'))
      curl_host = curl_host.substr(1, curl_host.size() - 2);
    const std::string_view checked_host = std::string_view(target->host).substr(0, target->host.find('%'));
    const BinaryAddress literal_address = parse_address(curl_host);
    const bool literal = literal_address.family != 0;
    const bool same_host = literal ? literal_address == parse_address(checked_host)
                                   : util::iequals(curl_host, checked_host);
    if (!same_host || port.view() != std::to_string(target->port))
      throw TargetCheckError("URL does not match the checked host and port: " + url);
    if (!literal) {
      // Pins the name to the checked addresses, so libcurl does not look it up again.
      std::string entry;
      entry.append(host.view()).append(":").append(port.view()).append(":");
      for (std::size_t i = 0; i < target->addresses.size(); ++i) {
        const ResolvedAddress& a = target->addresses[i];
        std::string_view plain = std::string_view(a.address).substr(0, a.address.find('%'));
        if (i > 0) entry.append(",");
        if (a.family == AF_INET6) entry.append("[").append(plain).append("]");
        else entry.append(plain);
      }
      resolve.reset(curl_slist_append(nullptr, entry.c_str()));
      if (!resolve) throw FetchError(FetchError::Kind::network, "Out of memory");
    }
  }

  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) throw FetchError(FetchError::Kind::network, "Could not start an HTTP request");
  CURL* h = easy.get();
  transfer.handle = h;
  List headers(nullptr, curl_slist_free_all);
  for (const auto& line : options.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw FetchError(FetchError::Kind::network, "Out of memory");
    (void)headers.release();  // now the head of `next`
    headers.reset(next);
  }
  char error[CURL_ERROR_SIZE] = {};
  setopt(h, CURLOPT_ERRORBUFFER, error);
  setopt(h, CURLOPT_CURLU, parsed.get());
  setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  setopt(h, CURLOPT_USERAGENT, USER_AGENT);
  if (headers) setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (options.head) setopt(h, CURLOPT_NOBODY, 1L);
  if (options.decode_content) setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every coding this libcurl can decode
  setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(WAIT_TIMEOUT.count()));
  setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  if (options.total_timeout) setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout->count()));
  setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A proxy would resolve the name itself, around the pinning; unpinned exchanges use the
  // environment's, as any other client on the machine would.
  if (target) setopt(h, CURLOPT_PROXY, "");
  if (resolve) setopt(h, CURLOPT_RESOLVE, resolve.get());
  setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  setopt(h, CURLOPT_WRITEDATA, &transfer);
  setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  setopt(h, CURLOPT_HEADERDATA, &transfer);
  setopt(h, CURLOPT_NOPROGRESS, 0L);
  setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  const char* ca = std::getenv("CURL_CA_BUNDLE");
  if (!ca || !*ca) ca = std::getenv("SSL_CERT_FILE");
  if (ca && *ca) setopt(h, CURLOPT_CAINFO, ca);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw FetchError(FetchError::Kind::cancelled, FETCH_CANCELLED_TEXT);
  if (transfer.too_large) throw FetchError(FetchError::Kind::too_large, "Response body too large (over 10 MiB)");
  if (!transfer.refused.empty())
    throw TargetCheckError("Refused to connect to an unchecked address: " + transfer.refused);
  if (rc != CURLE_OK) {
    std::string message = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
      throw TargetCheckError(message);
    throw FetchError(is_tls_failure(rc) ? FetchError::Kind::tls : FetchError::Kind::network, message);
  }

  HttpResponse response = std::move(transfer.head);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
    response.content_type = content_type;
  curl_header* location = nullptr;
  if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK)
    response.location = std::string(util::trim(location->value));  // libcurl may leave a CR
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace

HttpResponse http_get(const std::string& url, const CheckedTarget& target) {
  return exchange(url, &target, HttpOptions{});
}

HttpResponse http_request(const std::string& url, const HttpOptions& options) {
  return exchange(url, nullptr, options);
}

}  // namespace bracken::fetch
