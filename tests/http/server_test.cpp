/*
 * Runs a GatewayServer on a loopback port and talks to it over sockets, checking the reply bytes,
 * the requests that reach the handler and the lines logged. In the fixture, start() builds the
 * pool, then the server, then the thread that runs serve_forever(). A request passes from the
 * listener to the pool, is recorded in seen_ and is answered by handler_, or with "ok" if none is
 * set. mutex_ guards seen_, log_ and handler_, which the test shares with the server's threads.
 * The tests without the fixture build their servers themselves, to control stop(), destruction and
 * binding.
 */
#include "http/server.hpp"
#include "http/multipart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <future>
#include <cstdio>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/gate.hpp"
#include "support/http_client.hpp"

namespace bracken::http {
namespace {

using ::testing::HasSubstr;

using namespace std::chrono_literals;
using http::Request;
using http::Response;
using testing::HttpReply;
using testing::send_raw;
using Clock = std::chrono::steady_clock;

// Polls every 10 ms on the calling thread. The condition is tested before the deadline, so one
// that already holds returns true whatever the timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto until = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A listener on 127.0.0.1, port 0, with a recording dispatch function and log sink.
class GatewayServerTest : public ::testing::Test {
 protected:
  // Call it at most once per test, before any request is sent. If the address cannot be bound, the
  // GatewayServer constructor throws before server_ and thread_ are set, and TearDown() then has
  // nothing to stop or join.
  void start(std::chrono::milliseconds time_limit = 10s, const std::string& bind = "127.0.0.1",
             LaneFn lane = nullptr, PoolSizes sizes = {}) {
    pool_ = std::make_shared<DispatchPool>(
        [this](const Request& r) {
          std::function<Response(const Request&)> handler;
          {
            // The handler is copied under the lock and called after its release. If it ran under
            // the lock, a blocked handler would hold up seen(), the log sink and other requests.
            std::lock_guard lock(mutex_);
            seen_.push_back(r);
            handler = handler_;
          }
          if (handler) return handler(r);
          Response ok;
          ok.body = "ok";
          return ok;
        },
        std::move(lane), sizes);
    server_ = std::make_unique<GatewayServer>(
        bind, 0, pool_,
        [this](const std::string& line) {
          std::lock_guard lock(mutex_);
          log_.push_back(line);
        },
        time_limit);
    // The server was given port 0, so the system chose the port and the tests must ask for it.
    port_ = server_->port();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }

  void TearDown() override {
    // A null server_ means that start() was not called or threw. Otherwise stop() must come before
    // join(), because the thread ends only when serve_forever() returns.
    if (!server_) return;
    server_->stop();
    thread_.join();
  }

  void set_handler(std::function<Response(const Request&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<Request> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until a log line ends with `tail`.
  bool wait_for_log(const std::string& tail, std::chrono::milliseconds timeout = 20s) {
    return wait_until([&] {
      std::lock_guard lock(mutex_);
      return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.ends_with(tail); });
    }, timeout);
  }
  std::vector<std::string> take_log() {
    std::lock_guard lock(mutex_);
    // Leaves log_ empty, so the next call returns just the lines logged since this one.
    return std::exchange(log_, {});
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
    log_.clear();
  }

  int port_ = 0;
  std::shared_ptr<DispatchPool> pool_;
  std::unique_ptr<GatewayServer> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> seen_;
  std::vector<std::string> log_;
  std::function<Response(const Request&)> handler_;
};

std::vector<std::string> header_names(const HttpReply& reply) {
  std::vector<std::string> names;
  for (const auto& h : reply.headers) names.push_back(h.first);
  return names;
}

// The shape every response the server makes by itself has.
void expect_server_error(const HttpReply& reply, int status, const std::string& message) {
  EXPECT_EQ(reply.status_line, "HTTP/1.0 " + std::to_string(status) + " " + message);
  // Comparing the whole list, in order, also shows that none of the headers of an ordinary page,
  // such as Content-Security-Policy, is sent with a server error.
  EXPECT_EQ(header_names(reply),
            (std::vector<std::string>{"Server", "Date", "Connection", "Content-Type", "Content-Length"}));
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_THAT(reply.body, HasSubstr(std::to_string(status)));
}

TEST_F(GatewayServerTest, GetRoundTrip) {
  start();
  set_handler([](const Request&) {
    Response r;
    r.body = "hello \xC3\xA9";
    r.headers.set("Set-Cookie", "_csrf=abc; Path=/");
    r.headers.set("X-Frame-Options", "DENY");
    return r;
  });
  // This one target covers several rules at once: ";p" and "#frag" are cut off, "+" becomes a
  // blank, the second "q" is kept beside the first, and "empty=" is dropped. Of the two _csrf
  // cookies the last one counts.
  const HttpReply reply =
      testing::http_get(port_, "/search;p?q=fish+chips&q=x&empty=#frag", "theme=dark; _csrf=t1; _csrf=t2");
  EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
  // X-Frame-Options is expected twice: once among the server's fixed headers, and once at the end,
  // where the handler's own headers are added in their order.
  EXPECT_EQ(header_names(reply),
            (std::vector<std::string>{"Server", "Date", "Content-Type", "Referrer-Policy", "X-Content-Type-Options",
                                      "X-Frame-Options", "Content-Security-Policy", "Set-Cookie",
                                      "X-Frame-Options"}));
  EXPECT_EQ(reply.header("Server"), "Bracken");
  EXPECT_TRUE(reply.header("Date").ends_with(" GMT"));
  EXPECT_EQ(reply.body, "hello \xC3\xA9");

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/search");
  EXPECT_EQ(r.query.all("q"), (std::vector<std::string>{"fish chips", "x"}));
  EXPECT_FALSE(r.query.contains("empty"));
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.cookies, (std::map<std::string, std::string>{{"theme", "dark"}, {"_csrf", "t2"}}));
  EXPECT_EQ(r.gateway_host, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            "[Gateway] \"GET /search;p?q=fish+chips&q=x&empty=#frag HTTP/1.1\" 200 -"}));
}

TEST_F(GatewayServerTest, PostRoundTrip) {
  start();
  const HttpReply reply = testing::http_post(
      port_, "/add?from=form", "url=https%3A%2F%2Fa.example%2F&tags=a+b&tags=c&bad=\xFF&_csrf=t", "_csrf=t");
  EXPECT_EQ(reply.status, 200);
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/add");
  EXPECT_EQ(r.query.first("from"), "form");
  EXPECT_EQ(r.body.first("url"), "https://a.example/");
  EXPECT_EQ(r.body.all("tags"), (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(r.body.first("bad"), "\xEF\xBF\xBD");
  EXPECT_EQ(r.cookies.at("_csrf"), "t");
}

TEST_F(GatewayServerTest, MissingHostAndLatin1Target) {
  start();
  EXPECT_EQ(send_raw(port_, "GET /caf\xE9?q=%C3%A9 HTTP/1.0\r\n\r\n").status, 200);
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  // The request has no Host header, so gateway_host falls back to "localhost" with the port the
  // server listens on.
  EXPECT_EQ(requests[0].gateway_host, "localhost:" + std::to_string(port_));
  EXPECT_EQ(requests[0].path, "/caf\xC3\xA9");  // read as ISO-8859-1, carried as UTF-8
  EXPECT_EQ(requests[0].query.first("q"), "\xC3\xA9");
}

TEST_F(GatewayServerTest, ContentLength) {
  start();
  struct Case {
    std::string headers, body;
    int status;
    std::string message;            // for server errors
    std::vector<std::string> field; // for dispatched requests: the values of "a"
  };
  // A length that is not a whole number from zero up is a 400, while a number that is too large is
  // a 413, even with 23 digits. In the last row the length 3 covers "a=1" of the 7 bytes sent, so
  // the second "a" does not reach the handler. Without a length the body counts as empty.
  const Case cases[] = {
      {"Content-Length: abc\r\n", "a=1", 400, "Invalid Content-Length", {}},
      {"Content-Length: -1\r\n", "a=1", 400, "Invalid Content-Length", {}},
      {"Content-Length: 1.5\r\n", "a=1", 400, "Invalid Content-Length", {}},
      {"Content-Length: 16777217\r\n", "", 413, "Request body too large", {}},
      {"Content-Length: 99999999999999999999999\r\n", "", 413, "Request body too large", {}},
      {"content-length:  3 \r\nCONTENT-LENGTH: 1\r\n", "a=1", 400, "Conflicting Content-Length", {}},
      {"content-length:  3 \r\nCONTENT-LENGTH: 003\r\n", "a=1", 200, "", {"1"}},  // the same length twice
      // Header lines another reader might take differently: refused, the connection closed.
      {"Content-Length: 3\r\nX-Junk\r\n", "a=1", 400, "Header line without colon", {}},
      {"Content-Length : 3\r\n", "a=1", 400, "Blank in header name", {}},
      {"Content-Length: 3\r\nCookie: a=1\r\n b=2\r\n", "a=1", 400, "Folded header line", {}},
      {"", "a=1", 200, "", {}},                                                   // none: empty body
      {"Content-Length: 3\r\n", "a=1&a=2", 200, "", {"1"}},                       // the rest is not read
  };
  for (const auto& c : cases) {
    clear();
    const HttpReply reply = send_raw(port_, "POST /p HTTP/1.1\r\nHost: localhost\r\n" + c.headers + "\r\n" + c.body);
    EXPECT_EQ(reply.status, c.status) << c.headers;
    if (c.status == 200) {
      ASSERT_EQ(seen().size(), 1u) << c.headers;
      EXPECT_EQ(seen()[0].body.all("a"), c.field) << c.headers;
    } else {
      expect_server_error(reply, c.status, c.message);
      EXPECT_TRUE(seen().empty()) << c.headers;
      EXPECT_EQ(take_log(), (std::vector<std::string>{
                                "[Gateway] code " + std::to_string(c.status) + ", message " + c.message,
                                "[Gateway] \"POST /p HTTP/1.1\" " + std::to_string(c.status) + " -"}));
    }
  }
}

TEST_F(GatewayServerTest, LargestBodyIsAccepted) {
  start();
  // "a=" takes two bytes, so the body is exactly MAX_BODY_SIZE long.
  const std::string body = "a=" + std::string(MAX_BODY_SIZE - 2, 'x');
  const HttpReply reply = send_raw(
      port_, "POST /import HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body.first("a").size(), MAX_BODY_SIZE - 2);
}

// A form with a file: its fields reach the handler as form fields, the file as its exact bytes;
// such a body may be larger than a plain form, and a broken one is refused.
TEST_F(GatewayServerTest, MultipartForms) {
  start();
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"_csrf\"\r\n\r\nt\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.html\"\r\n\r\n\xe9\x01\r\n--XyZ--\r\n";
  const std::string head = "POST /import/upload HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n";
  EXPECT_EQ(send_raw(port_, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body).status, 200);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body.first("_csrf"), "t");
  ASSERT_EQ(seen()[0].files.size(), 1u);
  EXPECT_EQ(seen()[0].files[0].bytes, "\xe9\x01");

  clear();
  // The five bytes "--Q\r\n" match the announced length, so the body is complete, but its
  // delimiter is not the XyZ named in the Content-Type.
  expect_server_error(send_raw(port_, head + "Content-Length: 5\r\n\r\n--Q\r\n"), 400, "Malformed multipart body: no boundary");
  // Just the head is sent: the announced length alone is enough for the refusal, and the server
  // does not wait for a body.
  expect_server_error(send_raw(port_, head + "Content-Length: " + std::to_string(MAX_UPLOAD_SIZE + 1) + "\r\n\r\n"), 413,
                      "Request body too large");
  // Past the cap of a plain form, a multipart body still comes in.
  const std::string big = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" +
                          std::string(MAX_BODY_SIZE, 'x') + "\r\n--XyZ--";
  // The file alone has MAX_BODY_SIZE bytes, so with the delimiters and part header around it the
  // body is longer than a plain form may be.
  EXPECT_EQ(send_raw(port_, head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big).status, 200);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].files.at(0).bytes.size(), MAX_BODY_SIZE);
}

// A body carried as a file goes out whole after the record's own body, however many pieces
// it takes, and the file is read from where it stands.
TEST_F(GatewayServerTest, FileBodyIsSentWhole) {
  start();
  std::string content;
  // Running numbers make the content differ from place to place, so a piece lost, repeated or sent
  // out of order would show.
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  set_handler([&content](const Request&) {
    std::shared_ptr<std::FILE> file(std::tmpfile(), [](std::FILE* f) { std::fclose(f); });
    std::fputs("skipped", file.get());
    std::fwrite(content.data(), 1, content.size(), file.get());
    // "skipped" is 7 bytes long, so the file now stands at the first byte of the content and the
    // reply must not contain that word. C also requires such a repositioning between writing to a
    // stream and reading from it.
    std::fseek(file.get(), 7, SEEK_SET);
    Response r;
    r.content_type = "application/x-ndjson";
    r.body = "head:";
    r.body_file = std::move(file);
    return r;
  });
  const HttpReply reply = testing::http_get(port_, "/export/archive");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  EXPECT_TRUE(reply.body == "head:" + content) << reply.body.size();
}

TEST_F(GatewayServerTest, ShortBodyWhenClientCloses) {
  start();
  const int fd = testing::connect_to(port_);
  // Announces 100 bytes and sends 3. Shutting down the sending side then tells the server that no
  // more will come, while the reply can still be received.
  const std::string request = "POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\na=1";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  // Reading until the server closes makes sure that the request has been dispatched before seen()
  // is examined.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body.first("a"), "1");
}

TEST_F(GatewayServerTest, MalformedRequests) {
  start();
  std::string many_headers;
  for (int i = 0; i < MAX_HEADERS; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string long_target = "/" + std::string(MAX_LINE_LENGTH, 'a');
  struct Case { std::string request, requestline; int status; std::string message; };
  // A version that is well formed but not supported gets a 505, a malformed one a 400: ten digits
  // still count as a number, the eleven zeros after the dot do not. The row with the long target
  // expects an empty request line in the log, because a line over the limit is not kept.
  // many_headers is already at the limit, so one more line makes it a 431.
  const Case cases[] = {
      {"HEAD / HTTP/1.0\r\n\r\n", "HEAD / HTTP/1.0", 501, "Unsupported method ('HEAD')"},
      {"PUT / HTTP/1.1\r\n\r\n", "PUT / HTTP/1.1", 501, "Unsupported method ('PUT')"},
      {"garbage\r\n\r\n", "garbage", 400, "Bad request syntax ('garbage')"},
      {"GET /a b HTTP/1.0\r\n\r\n", "GET /a b HTTP/1.0", 400, "Bad request syntax ('GET /a b HTTP/1.0')"},
      {"GET / FTP/1.0\r\n\r\n", "GET / FTP/1.0", 400, "Bad request version ('FTP/1.0')"},
      {"GET / HTTP/1.x\r\n\r\n", "GET / HTTP/1.x", 400, "Bad request version ('HTTP/1.x')"},
      {"GET / HTTP/2.0\r\n\r\n", "GET / HTTP/2.0", 505, "Invalid HTTP version (2.0)"},
      {"GET / HTTP/9999999999.0\r\n\r\n", "GET / HTTP/9999999999.0", 505, "Invalid HTTP version (9999999999.0)"},
      {"GET / HTTP/1.00000000000\r\n\r\n", "GET / HTTP/1.00000000000", 400,
       "Bad request version ('HTTP/1.00000000000')"},
      {"GET " + long_target + " HTTP/1.0\r\n\r\n", "", 414, "URI Too Long"},
      {"GET / HTTP/1.0\r\n" + many_headers + "X-One-More: v\r\n\r\n", "GET / HTTP/1.0", 431, "Too many headers"},
      {"GET / HTTP/1.0\r\nX-Long: " + long_target + "\r\n\r\n", "GET / HTTP/1.0", 431, "Line too long"},
      {"GET / HTTP/1.0\r\nHost: evil.example:" + std::to_string(port_) + "\r\n\r\n", "GET / HTTP/1.0", 403,
       "Forbidden: Host header not allowed"},
  };
  for (const auto& c : cases) {
    clear();
    const HttpReply reply = send_raw(port_, c.request);
    expect_server_error(reply, c.status, c.message);
    EXPECT_EQ(reply.header("X-Frame-Options"), "");
    EXPECT_TRUE(seen().empty()) << c.message;
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "[Gateway] code " + std::to_string(c.status) + ", message " + c.message,
                              "[Gateway] \"" + c.requestline + "\" " + std::to_string(c.status) + " -"}));
  }
  // Exactly the limit of header lines is fine, and so is an allowed Host.
  EXPECT_EQ(send_raw(port_, "GET / HTTP/1.0\r\n" + many_headers + "\r\n").status, 200);
  // Letter case and the port do not matter in the Host check: port 1 is not the one the server
  // listens on.
  EXPECT_EQ(send_raw(port_, "GET / HTTP/1.0\r\nHost: LOCALHOST:1\r\n\r\n").status, 200);
}

TEST_F(GatewayServerTest, EmptyOrUnfinishedRequestLineClosesSilently) {
  start();
  for (const std::string request : {"", "\r\n", "GET / HTTP/1.0"}) {
    const int fd = testing::connect_to(port_);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    // A result of 0 means that the server closed the connection in an orderly way without sending
    // a byte; an error page would give a positive count.
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << request;
    ::close(fd);
  }
  EXPECT_EQ(testing::http_get(port_, "/next").status, 200);
  ASSERT_EQ(seen().size(), 1u);
  // The one line belongs to "/next": the three connections closed before it left no trace in the
  // log.
  EXPECT_EQ(take_log().size(), 1u);
}

TEST_F(GatewayServerTest, FailingDispatchAnswers502AndServesOn) {
  start();
  struct Case { std::function<Response(const Request&)> handler; std::string reason, page_text; };
  // Three ways to fail: an exception with a message, a thrown value that is no std::exception and
  // so has no message, and a response the handler returns normally but which cannot be serialized
  // because of the line break in its header.
  const Case cases[] = {
      {[](const Request&) -> Response { throw std::runtime_error("database is locked\r\n\xE2\x82\xAC <x>"); },
       "Gateway error: database is locked  ? <x>", "Gateway error: database is locked\r\n\xE2\x82\xAC &lt;x&gt;"},
      {[](const Request&) -> Response { throw 42; }, "Gateway error: unknown error", "unknown error"},
      {[](const Request&) {
         Response r;
         r.headers.set("Location", "/x\r\nSet-Cookie: evil=1");
         return r;
       },
       "Gateway error: invalid character in header line '/x\r\nSet-Cookie: evil=1'", "Gateway error: invalid"},
  };
  for (const auto& c : cases) {
    set_handler(c.handler);
    const HttpReply reply = testing::http_get(port_, "/boom");
    // The third row's reason is written with its raw CR LF, but the status line carries blanks
    // there, so the comparison stops before the CR. The other rows have no CR: find() gives npos
    // and substr() keeps the whole text.
    const std::string reason = c.reason.substr(0, c.reason.find('\r'));  // the header-line case
    EXPECT_TRUE(reply.status_line.starts_with("HTTP/1.0 502 " + reason)) << reply.status_line;
    EXPECT_EQ(reply.header("Set-Cookie"), "");
    EXPECT_THAT(reply.body, HasSubstr(c.page_text)) << reply.body;
    set_handler(nullptr);
    EXPECT_EQ(testing::http_get(port_, "/next").status, 200);
  }
  const auto log = take_log();
  ASSERT_GE(log.size(), 3u);
  // The log writes CR and LF as \x0d and \x0a and keeps the euro sign, where the status line has
  // two blanks and a "?".
  EXPECT_EQ(log[0], "[Gateway] code 502, message Gateway error: database is locked\\x0d\\x0a\xE2\x82\xAC <x>");
  EXPECT_TRUE(log[1].ends_with("\"GET /boom HTTP/1.1\" 502 -"));
  EXPECT_TRUE(log[2].ends_with("\"GET /next HTTP/1.1\" 200 -"));
}

TEST_F(GatewayServerTest, StalledClientGets408) {
  start(1s);
  struct Case { std::string sent, requestline; };
  // The client stalls before the request line, within the headers and within the body. In the
  // first row no request line has arrived, so the log shows an empty one.
  const Case cases[] = {
      {"", ""},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n", "GET / HTTP/1.1"},
      {"POST /p HTTP/1.0\r\nContent-Length: 10\r\n\r\na=1", "POST /p HTTP/1.0"},
  };
  for (const auto& c : cases) {
    // send_raw keeps its side open and reads until the server closes.
    const HttpReply reply = send_raw(port_, c.sent, "127.0.0.1", 20s);
    expect_server_error(reply, 408, "Request Timeout");
    EXPECT_EQ(take_log(), (std::vector<std::string>{"[Gateway] code 408, message Request Timeout",
                                                    "[Gateway] \"" + c.requestline + "\" 408 -"}));
    EXPECT_EQ(testing::http_get(port_, "/next").status, 200);
    take_log();
  }
  EXPECT_EQ(seen().size(), 3u);  // only the follow-up requests
}

TEST_F(GatewayServerTest, ClientThatNeverReadsHoldsOnlyItself) {
  start(2s);
  set_handler([](const Request& r) {
    Response big;
    // 64 << 20 is 67,108,864 bytes, far more than socket buffers normally hold, so the server
    // cannot hand over the whole answer while the client reads nothing.
    if (r.path == "/big") big.body.assign(64 << 20, 'x');
    return big;
  });
  const int fd = testing::connect_to(port_);
  const std::string request = "GET /big HTTP/1.0\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(wait_for_log("\"GET /big HTTP/1.0\" 200 -"));
  // The next client is answered while the first still has most of its answer unread...
  EXPECT_EQ(testing::http_get(port_, "/next").status, 200);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"[Gateway] \"GET /big HTTP/1.0\" 200 -",
                                                  "[Gateway] \"GET /next HTTP/1.1\" 200 -"}));
  // ... and the listener gives up on the reader once it has taken nothing for the time limit.
  ASSERT_TRUE(wait_for_log("\"GET /big HTTP/1.0\" 502 -"));
  // The same request is logged twice: with 200 while its answer was still being sent, and with 502
  // once sending it failed.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"[Gateway] code 502, message Gateway error: Connection timed out",
                                                  "[Gateway] \"GET /big HTTP/1.0\" 502 -"}));
  ::close(fd);
}

// Browsers open spare connections ahead of time and leave them idle; the old listener, which
// read one connection at a time, left every other client waiting for the idle one's time limit.
TEST_F(GatewayServerTest, IdleConnectionsDoNotHoldOthers) {
  const auto limit = 4s;
  start(limit);
  for (const int idle : {1, 50}) {
    SCOPED_TRACE(idle);
    std::vector<int> fds;
    // Taken before the first connection is made, so no connection's time limit can have started
    // earlier. The check after the loop can then demand nearly the full limit, less 50 ms of
    // tolerance.
    const auto opened = Clock::now();
    for (int i = 0; i < idle; ++i) fds.push_back(testing::connect_to(port_));
    const auto asked = Clock::now();
    EXPECT_EQ(testing::http_get(port_, "/").status, 200);
    // If the listener waited for an idle connection first, the answer would take about the full 4
    // seconds; half of that tells the two apart.
    EXPECT_LT(Clock::now() - asked, limit / 2);
    // Each idle connection still gets its 408, and only after the limit.
    for (int fd : fds) {
      const HttpReply reply = testing::read_reply(fd, 20s);
      expect_server_error(reply, 408, "Request Timeout");
    }
    EXPECT_GE(Clock::now() - opened, limit - 50ms);
    clear();
  }
}

// A client that sends its request a byte at a time (request line, headers or body) does not
// delay a client that sends its request whole.
TEST_F(GatewayServerTest, TricklingClientDoesNotDelayAnother) {
  start(10s);
  // At 20 ms a byte, the first request of 72 bytes takes at least 1.44 seconds and the second of
  // 67 bytes at least 1.34. Both are longer than the one second within which "/fast" must be
  // answered.
  const std::string requests[] = {
      "GET /slow?x=1 HTTP/1.0\r\nHost: localhost\r\nX-Pad: " + std::string(20, 'p') + "\r\n\r\n",
      "POST /slow HTTP/1.0\r\nContent-Length: 24\r\n\r\na=1&b=" + std::string(18, 'b'),
  };
  for (const std::string& request : requests) {
    clear();
    const int fd = testing::connect_to(port_);
    std::thread trickle([&] {
      for (char c : request) {
        ::send(fd, &c, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(20ms);
      }
    });
    std::this_thread::sleep_for(100ms);
    const auto asked = Clock::now();
    EXPECT_EQ(testing::http_get(port_, "/fast").status, 200);
    EXPECT_LT(Clock::now() - asked, 1s);
    // The thread uses fd and request by reference, so it must end before the reply is read and the
    // loop moves on.
    trickle.join();
    EXPECT_EQ(testing::read_reply(fd, 10s).status, 200);
    // The trickled request came first but was answered second.
    const auto requests_seen = seen();
    ASSERT_EQ(requests_seen.size(), 2u);
    EXPECT_EQ(requests_seen[0].path, "/fast");
    EXPECT_EQ(requests_seen[1].path, "/slow");
    EXPECT_EQ(requests_seen[1].query.first("x", requests_seen[1].body.first("a")), "1");
  }
}

Lane by_prefix(const Request& r) { return r.path.starts_with("/slow") ? Lane::slow : Lane::quick; }

// A quick page is answered while every slow thread is held by a blocked handler and another
// slow request waits in its queue; quick requests run side by side on threads of their own.
TEST_F(GatewayServerTest, QuickRequestsAreAnsweredWhileSlowHandlersBlock) {
  start(10s, "127.0.0.1", by_prefix, PoolSizes{2, 2});
  testing::Gate gate;
  std::mutex ids_mutex;
  std::set<std::thread::id> slow_ids, quick_ids;
  set_handler([&](const Request& r) {
    {
      std::lock_guard lock(ids_mutex);
      (r.path.starts_with("/slow") ? slow_ids : quick_ids).insert(std::this_thread::get_id());
    }
    if (r.path.starts_with("/slow")) gate.pass();
    Response response;
    response.body = r.path;
    return response;
  });
  std::vector<std::future<HttpReply>> slow;
  // http_get() blocks until the reply is there, so each call needs a thread of its own. With two
  // slow threads in the pool, two of the three requests reach the gate and the third has to queue.
  for (int i = 0; i < 3; ++i)
    slow.push_back(std::async(std::launch::async, [this, i] { return testing::http_get(port_, "/slow/" + std::to_string(i)); }));
  ASSERT_TRUE(gate.wait_for_arrivals(2));

  for (int i = 0; i < 4; ++i) {
    const HttpReply reply = testing::http_get(port_, "/quick");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "/quick");
  }
  EXPECT_EQ(gate.arrived(), 2);  // every quick answer came before the blockers were released

  // The gate must open before the replies are collected: get() would otherwise wait for handlers
  // that cannot finish.
  gate.open();
  for (auto& reply : slow) EXPECT_EQ(reply.get().status, 200);
  std::lock_guard lock(ids_mutex);
  // Three slow requests ran on two threads, so the queued one was taken by a thread that had
  // finished its first. No thread may appear in both sets.
  EXPECT_EQ(slow_ids.size(), 2u);
  for (const auto& id : quick_ids) EXPECT_FALSE(slow_ids.contains(id));
}

// stop() lets the request being dispatched finish and answers it, while the listening socket
// is closed at once; a request still being sent is closed without an answer.
TEST(GatewayServer, StopDrainsTheRequestInFlightAndRefusesNewOnes) {
  auto gate = std::make_shared<testing::Gate>();
  auto server = std::make_unique<GatewayServer>(
      "127.0.0.1", 0,
      [gate](const Request&) {
        gate->pass();
        Response response;
        response.body = "finished";
        return response;
      },
      [](const std::string&) {});
  const int port = server->port();
  server->start();
  auto in_flight = std::async(std::launch::async, [port] { return testing::http_get(port, "/"); });
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  const int half = testing::connect_to(port);
  // The blank line that ends the headers is left out, so the server is still reading this request
  // when stop() is called.
  const std::string part = "GET /half HTTP/1.0\r\n";
  ::send(half, part.data(), part.size(), MSG_NOSIGNAL);

  // stop() waits for the blocked handler, so it runs on another thread while this one watches the
  // server and opens the gate.
  auto stopped = std::async(std::launch::async, [&] { server->stop(30s); });
  // New connections are refused once the listening socket is closed.
  EXPECT_TRUE(wait_until([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return refused;
  }));
  EXPECT_EQ(testing::read_reply(half, 20s).raw, "");  // closed, unanswered
  // A wait of zero seconds just asks for the state: timeout means that stop() has not returned
  // yet.
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);  // still draining

  gate->open();
  const HttpReply reply = in_flight.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "finished");
  stopped.get();
}

// A handler that outlasts the drain: its client is answered 503 and stop() returns.
TEST(GatewayServer, StopAnswers503WhenTheDrainRunsOut) {
  auto gate = std::make_shared<testing::Gate>();
  std::vector<std::string> log;
  std::mutex log_mutex;
  auto server = std::make_unique<GatewayServer>(
      "127.0.0.1", 0,
      [gate](const Request&) {
        gate->pass();
        return Response{};
      },
      [&](const std::string& line) {
        std::lock_guard lock(log_mutex);
        log.push_back(line);
      });
  const int port = server->port();
  server->start();
  auto in_flight = std::async(std::launch::async, [port] { return testing::http_get(port, "/held"); });
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  // The gate stays closed, so the handler cannot finish within these 100 ms and the drain is
  // certain to run out.
  server->stop(100ms);
  const HttpReply reply = in_flight.get();
  expect_server_error(reply, 503, "Service Unavailable");
  server.reset();
  gate->open();  // the given-up handler ends on its detached worker; `gate` outlives it
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(log.back(), "[Gateway] \"GET /held HTTP/1.1\" 503 -");
}

// Beyond the connection limit, the oldest connection still sending its request makes room.
TEST_F(GatewayServerTest, ConnectionLimitClosesTheOldestUnfinished) {
  // The long time limit keeps the idle connections from getting a 408 while the test runs, which
  // would hide the reason for their closing.
  start(20s);
  std::vector<int> fds;
  for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) fds.push_back(testing::connect_to(port_));
  // The listener accepts in the order of arrival, so the next one finds them all open.
  const std::string first_part = "GET /first HTTP/1.0\r\n";
  ::send(fds.back(), first_part.data(), first_part.size(), MSG_NOSIGNAL);
  EXPECT_EQ(testing::http_get(port_, "/").status, 200);
  // The oldest idle connection was closed without an answer; the others are still open.
  char buf[16];
  // A closed connection counts as readable, so poll() reports it, and the recv() that follows
  // tells a close, with 0 bytes, from an answer.
  pollfd p{fds.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(fds.front(), buf, sizeof buf, 0), 0);
  p = pollfd{fds[1], POLLIN, 0};
  // With a timeout of 0, poll() returns at once, and 0 means neither data nor a close: the second
  // oldest connection was left alone.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // The newest unfinished one can still finish its request.
  const std::string rest = "\r\n";
  ::send(fds.back(), rest.data(), rest.size(), MSG_NOSIGNAL);
  EXPECT_EQ(testing::read_reply(fds.back(), 10s).status, 200);
  fds.pop_back();
  for (int fd : fds) ::close(fd);
}

// Decoding costs time in proportion to the input, and a request with more than MAX_FIELDS
// fields in its query, body or Cookie header is refused whole with a 413.
TEST_F(GatewayServerTest, FieldLimits) {
  start();
  // n distinct names, short enough for 10,001 of them to fit in one request line.
  auto fields = [](std::size_t n, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) text += separator;
      std::string name;
      // Writes i in base 36, last digit first, each new digit put in front: 35 gives "z" and 36
      // gives "10". The name.empty() test lets the loop run once for 0, which would otherwise give
      // an empty name.
      for (std::size_t k = i; name.empty() || k > 0; k /= 36) name.insert(name.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[k % 36]);
      text += name + "=1";
    }
    return text;
  };
  // Cookies without blanks between them, for 10,001 to fit in one header line.
  auto cookie_header = [&](std::size_t n) {
    const std::string line = "Cookie: " + fields(n, ";") + "\r\n";
    // A header line over MAX_LINE_LENGTH is answered with 431, so the line has to fit for the 413
    // to be what is tested. With 10,001 names it has 58,683 bytes.
    EXPECT_LE(line.size(), MAX_LINE_LENGTH);
    return line;
  };
  struct Case {
    std::string name;
    // Builds the request for a given number of fields, so that one row serves both the limit and
    // one field more.
    std::function<std::string(std::size_t)> request;
    std::string message;
    std::function<std::size_t(const Request&)> count;
  };
  const Case cases[] = {
      {"query", [&](std::size_t n) { return "GET /?" + fields(n, "&") + " HTTP/1.0\r\n\r\n"; },
       "Too many form fields", [](const Request& r) { return r.query.entries().size(); }},
      {"body",
       [&](std::size_t n) {
         const std::string body = fields(n, "&");
         return "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
       },
       "Too many form fields", [](const Request& r) { return r.body.entries().size(); }},
      {"cookies", [&](std::size_t n) { return "GET / HTTP/1.0\r\n" + cookie_header(n) + "\r\n"; },
       "Too many cookies", [](const Request& r) { return r.cookies.size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    EXPECT_EQ(send_raw(port_, c.request(MAX_FIELDS)).status, 200);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(c.count(seen()[0]), MAX_FIELDS);
    clear();
    expect_server_error(send_raw(port_, c.request(MAX_FIELDS + 1)), 413, c.message);
    EXPECT_TRUE(seen().empty());
  }
  // 200,000 fields in a 2 MB body: refused at once, not after minutes of decoding.
  const std::string huge = cases[1].request(200000);
  const auto asked = Clock::now();
  expect_server_error(send_raw(port_, huge), 413, "Too many form fields");
  EXPECT_LT(Clock::now() - asked, 10s);
}

TEST_F(GatewayServerTest, BookmarkQueryIsRedactedInTheLog) {
  start();
  EXPECT_EQ(testing::http_get(port_, "/bookmark?url=https%3A%2F%2Fa.example%2F&token=s3cret").status, 200);
  // The redaction concerns the log alone: the handler still receives the real query.
  EXPECT_EQ(seen().at(0).query.first("token"), "s3cret");
  EXPECT_EQ(take_log(), (std::vector<std::string>{"[Gateway] \"GET /bookmark?[redacted] HTTP/1.1\" 200 -"}));
}

TEST_F(GatewayServerTest, ServesOnIpv6Loopback) {
  try {
    // start() throws before the fixture holds a server or a running thread, so the test can be
    // skipped on a machine without IPv6 and TearDown() has nothing to undo.
    start(10s, "::1");
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  const std::string host = "[::1]:" + std::to_string(port_);
  EXPECT_EQ(send_raw(port_, "GET /v6 HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "::1").status, 200);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].gateway_host, host);
}

TEST(GatewayServer, BindFailuresCarryTheSystemMessage) {
  auto none = [](const Request&) { return Response{}; };
  auto quiet = [](const std::string&) {};
  // The constructor itself binds the port. This server is not started, yet it keeps the port taken
  // for as long as it exists.
  GatewayServer first("127.0.0.1", 0, none, quiet);
  try {
    GatewayServer second("127.0.0.1", first.port(), none, quiet);
    FAIL() << "a second listener bound the same port";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::address_in_use);
    EXPECT_STREQ(e.what(), "Address already in use");
  }
  // start_gateway reports the same failure and starts nothing.
  const int saved_port = GATEWAY_PORT;
  GATEWAY_PORT = first.port();
  EXPECT_THROW(start_gateway("127.0.0.1", none), std::system_error);
  GATEWAY_PORT = saved_port;
  // An address that is not one of this machine's (a documentation range).
  EXPECT_THROW(GatewayServer("203.0.113.7", 0, none, quiet), std::system_error);
  // A name that cannot be resolved must end in a std::runtime_error. Since std::system_error
  // derives from it, this check accepts either type.
  EXPECT_THROW(GatewayServer("no such host.invalid", 0, none, quiet), std::runtime_error);
}

}  // namespace
}  // namespace bracken::http
