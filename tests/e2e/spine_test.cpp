// The program as a user runs it: command line, start-up lines, data directory, and HTTP
// through the real front end and dispatcher.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/http_client.hpp"
#include "support/program.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Runs the built program as a child process and judges it from outside: by exit status, printed
// lines, files left in its home directory and raw HTTP replies. The first tests each start their
// own program with chosen arguments, while the Served tests share one for the whole suite to save
// start-ups. Console lines can arrive later than the HTTP reply they belong to, so tests wait for
// a line before comparing it. The last test again has a program to itself, because it ties up a
// connection for about half a minute.
int run_git(const fs::path& dir, const std::string& args) {
  // The identity is given on the command line because git refuses to commit without one, and a
  // build machine may have none set. The quotes let the path hold spaces, though not a single
  // quote.
  const std::string cmd = "cd '" + dir.string() + "' && git -c user.name=t -c user.email=t@example.invalid " +
                          args + " >/dev/null 2>&1";
  // Output is discarded, so the status is all a caller gets: 0 only if both cd and git succeeded.
  return std::system(cmd.c_str());
}

TEST(Version, PrintsNewestTagWithoutLeadingVAndTouchesNothing) {
  TempDir home;
  ASSERT_EQ(run_git(home.path(), "init -q"), 0);
  // A tag needs a commit to point at, so an empty one is made first.
  ASSERT_EQ(run_git(home.path(), "commit -q --allow-empty -m init"), 0);
  ASSERT_EQ(run_git(home.path(), "tag v2.5.1"), 0);
  Program p({"--version"}, home.path());
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.lines(), std::vector<std::string>{"Bracken 2.5.1"});
  // Asking for the version must end before any data directory is made.
  EXPECT_FALSE(fs::exists(home / ".bracken"));
}

TEST(Version, FallsBackToZeroWithoutGitTagOrVersionFile) {
  Program p({"-v"});
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.lines(), std::vector<std::string>{"Bracken 0.0.0"});
  EXPECT_FALSE(fs::exists(p.home() / ".bracken"));
}

TEST(CommandLine, BadPortExitsWithStatusTwo) {
  Program p({"--port", "abc"});
  EXPECT_EQ(p.wait_exit(), 2);
  EXPECT_THAT(p.error_output(), HasSubstr("usage: bracken"));
  EXPECT_FALSE(fs::exists(p.home() / ".bracken"));
}

TEST(StartUp, CreatesTheDatabaseAndPrintsTheOpenLine) {
  auto p = Program::start_server();
  EXPECT_TRUE(fs::exists(p->home() / ".bracken" / "index.db"));
  const auto lines = p->lines();
  // The size is unsigned, so with fewer than three lines the indexes below would wrap round; the
  // assertion stops the test first.
  ASSERT_GE(lines.size(), 3u);
  // Counting from the end lets other start-up lines come before these three.
  EXPECT_EQ(lines[lines.size() - 3], "Bracken running!");
  EXPECT_EQ(lines[lines.size() - 2], "Open http://127.0.0.1:" + std::to_string(p->port()) + " in your browser");
  EXPECT_TRUE(lines.back().starts_with("Destination hash: <")) << lines.back();
}

TEST(StartUp, BusyPortMovesToTheNextOne) {
  const int port = free_port();
  // This socket holds the port by listening on it, and stays open until the program has announced
  // its choice. With port 5000 taken, for example, the line must name 5001.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Program p({"--port", std::to_string(port)});
  auto line = p.wait_for_line_starting("Open http://");
  ::close(fd);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Open http://127.0.0.1:" + std::to_string(port + 1) + " in your browser");
}

// The program closes each connection itself, so its port holds TIME_WAIT sockets for a minute
// after it ends; a restart within that minute keeps the port (and the user's bookmarks).
TEST(StartUp, RestartKeepsItsPort) {
  const int port = free_port();
  const std::string open_line = "Open http://127.0.0.1:" + std::to_string(port) + " in your browser";
  TempDir home;
  {
    Program first({"--port", std::to_string(port)}, home.path());
    ASSERT_EQ(first.wait_for_line_starting("Open http://"), open_line);
    // At least one connection has to be served and closed, or there would be no TIME_WAIT socket
    // for the restart to meet.
    EXPECT_EQ(http_get(port, "/").status, 200);
  }
  // The first program was destroyed at the end of the block above, so only leftover sockets can be
  // in the way of this one.
  Program second({"--port", std::to_string(port)}, home.path());
  EXPECT_EQ(second.wait_for_line_starting("Open http://"), open_line);
}

TEST(StartUp, AllInterfacesPrintsLocalhostAndTheWarning) {
  for (const std::string bind : {"0.0.0.0", "::"}) {
    Program p({"--port", std::to_string(free_port()), "--bind", bind});
    auto open = p.wait_for_line_starting("Open http://");
    ASSERT_TRUE(open) << bind << p.error_output();
    // A wildcard address is no use in a browser, so the line names localhost for both of them.
    EXPECT_TRUE(open->starts_with("Open http://localhost:") && open->ends_with(" in your browser")) << *open;
    auto warning = p.wait_for_line_starting("WARNING: ");
    ASSERT_TRUE(warning);
    // The three escaped bytes are the UTF-8 form of a long dash.
    EXPECT_EQ(*warning, "WARNING: listening on " + bind +
                            " \xE2\x80\x94 the web UI has no authentication. Anyone on your network can control "
                            "this instance.");
  }
}

TEST(StartUp, UnusableBindAddressEndsWithFailure) {
  Program p({"--port", std::to_string(free_port()), "--bind", "192.0.2.1"});
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(p.error_output().empty());
}

// One program serves all tests of this suite, so its console output adds up across them. A test
// that looks for a line must match something only its own request prints.
class Served : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { program_ = Program::start_server().release(); }
  static void TearDownTestSuite() { delete program_; }
  static Program* program_;
  int port() const { return program_->port(); }
};
Program* Served::program_ = nullptr;

TEST_F(Served, UnbuiltRouteAnswersFramedNotFoundWithHeadersInOrder) {
  HttpReply r = http_get(port(), "/nowhere");
  EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  // Three of the names occur twice, and the list fixes both their number and their order. Adding,
  // dropping or moving a header in the program means changing this list.
  const std::vector<std::string> expected = {
      "Server", "Date", "Content-Type", "Referrer-Policy", "X-Content-Type-Options", "X-Frame-Options",
      "Content-Security-Policy", "Set-Cookie", "X-Frame-Options", "X-Content-Type-Options",
      "Content-Security-Policy"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // Two policies are sent, and front() picks the earlier one.
  EXPECT_EQ(r.headers_named("Content-Security-Policy").front(),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' data:");
  // Without a length, the end of the body is marked by the closing of the connection.
  EXPECT_TRUE(r.header("Content-Length").empty());
  EXPECT_THAT(r.body, HasSubstr("<h1>404</h1>"));
  EXPECT_THAT(r.body, HasSubstr("<a href=\"/\">bracken</a>"));
  // The line may be printed after the reply has arrived, so the test waits for it.
  EXPECT_TRUE(program_->wait_for_line([](const std::string& l) {
    return l == "[Gateway] \"GET /nowhere HTTP/1.1\" 404 -";
  }));
}

TEST_F(Served, CsrfCookieRoundTrip) {
  HttpReply first = http_get(port(), "/nowhere");
  const std::string cookie = first.header("Set-Cookie");
  // "_csrf=" is 6 characters long and the token after it is 64 hex digits.
  const std::string token = cookie.substr(6, 64);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cookie, "_csrf=" + token + "; SameSite=Strict; HttpOnly; Path=/");

  // Same cookie back: same token, and a POST carrying it passes the check (404: no such route).
  EXPECT_EQ(http_get(port(), "/x", "_csrf=" + token).header("Set-Cookie"), cookie);
  // The third argument is the form body and the fourth the cookie. A 404 shows that the request
  // got past the token check and failed only at routing.
  EXPECT_EQ(http_post(port(), "/nowhere", "_csrf=" + token, "_csrf=" + token).status, 404);
  HttpReply refused = http_post(port(), "/nowhere", "_csrf=wrong", "_csrf=" + token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.body, HasSubstr("Invalid or missing CSRF token."));
  EXPECT_EQ(http_post(port(), "/add", "_csrf=" + token).status, 403);  // no cookie
  // POST without Content-Length: an empty body, refused for the missing token.
  EXPECT_EQ(send_raw(port(), "POST /add HTTP/1.0\r\nCookie: _csrf=" + token + "\r\n\r\n").status, 403);
}

TEST_F(Served, BadRequestsGetServerErrorsAndTheListenerGoesOn) {
  struct Case { std::string request; int status; };
  const Case cases[] = {
      {"HEAD / HTTP/1.0\r\n\r\n", 501},
      {"POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nContent-Length: 16777217\r\n\r\n", 413},
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: attacker.example\r\n\r\n", 403},
  };
  // 16777217 is 16 x 1024 x 1024 + 1, one byte over 16 MiB, and is refused from the header alone
  // since no body is sent.
  for (const auto& c : cases) {
    HttpReply r = send_raw(port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    // Unlike the framed 404 page, these early errors carry a length and set no cookie, which shows
    // that they were answered before a page was built.
    EXPECT_FALSE(r.header("Content-Length").empty()) << c.request;
    EXPECT_TRUE(r.header("Set-Cookie").empty()) << c.request;
  }
  // No Host header at all: served.
  EXPECT_EQ(send_raw(port(), "GET /nowhere HTTP/1.0\r\n\r\n").status, 404);
  // Port 1 is not where the program listens, so the port in the Host header is not held against a
  // local name.
  EXPECT_EQ(send_raw(port(), "GET /nowhere HTTP/1.0\r\nHost: localhost:1\r\n\r\n").status, 404);
}

TEST_F(Served, BookmarkQueryNeverReachesTheConsole) {
  // The reply is ignored, as only the console line matters here.
  http_get(port(), "/bookmark?url=https%3A%2F%2Fsecret.example%2F&token=0123abcd");
  auto line = program_->wait_for_line([](const std::string& l) { return l.find("/bookmark") != std::string::npos; });
  ASSERT_TRUE(line);
  // The path and status stay readable, while the whole query, with the saved address and the
  // token, is replaced.
  EXPECT_EQ(*line, "[Gateway] \"GET /bookmark?[redacted] HTTP/1.1\" 403 -");
}

}  // namespace
}  // namespace bracken::testing

namespace bracken::testing {
namespace {

// A client that sends half a request and then nothing: after the read time limit (30 s) the
// listener gives up on it and serves the next connection.
TEST(Stalled, NextRequestIsServedAtOnceAndTheStalledOneIsCutOff) {
  auto p = Program::start_server();
  const int fd = connect_to(p->port());
  // The empty line that ends the headers is missing, so the listener has to keep waiting for more.
  const std::string partial = "GET /nowhere HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  const auto start = std::chrono::steady_clock::now();
  // The next client does not wait behind the stalled one.
  HttpReply next = send_raw(p->port(), "GET /nowhere HTTP/1.0\r\n\r\n", "127.0.0.1", std::chrono::seconds(60));
  EXPECT_EQ(next.status, 404);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The stalled one gets its 408 once its 30 seconds are up.
  const HttpReply stalled = read_reply(fd, std::chrono::seconds(60));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(stalled.status, 408);
  // The bounds leave room around the 30 seconds, since the clock here starts only after the send
  // and a busy machine may answer late.
  EXPECT_GE(waited, std::chrono::seconds(25));
  EXPECT_LT(waited, std::chrono::seconds(45));
}

}  // namespace
}  // namespace bracken::testing
