#include "http/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bracken::http {
namespace {

using State = RequestReader::State;

RequestReader read_at_once(const std::string& bytes) {
  RequestReader reader("127.0.0.1", 8080);
  reader.append(bytes);
  if (reader.parse() == State::Reading) {
    reader.end_of_input();
    reader.parse();
  }
  return reader;
}

TEST(RequestReader, Outcomes) {
  struct Case {
    std::string bytes;
    State state;
    int status;
  };
  const Case cases[] = {
      {"GET /?a=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", State::Complete, 0},
      {"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1", State::Complete, 0},
      {"POST / HTTP/1.0\r\nContent-Length: 9\r\n\r\na=1", State::Complete, 0},  // the client ended early
      {"", State::Closed, 0},
      {" \r\n", State::Closed, 0},
      {"GET / HTTP/1.1\r\nHost: other.example\r\n\r\n", State::Failed, 403},
      {"PUT / HTTP/1.1\r\n\r\n", State::Failed, 501},
      {"GET / HTTP/3.0\r\n\r\n", State::Failed, 505},
      {"GET /" + std::string(MAX_LINE_LENGTH, 'a') + " HTTP/1.1\r\n\r\n", State::Failed, 414},
      {"GET / HTTP/1.1\r\nX: " + std::string(MAX_LINE_LENGTH, 'a') + "\r\n\r\n", State::Failed, 431},
      {"POST / HTTP/1.0\r\nContent-Length: 1x\r\n\r\n", State::Failed, 400},
      {"POST / HTTP/1.0\r\nContent-Length: 16777217\r\n\r\n", State::Failed, 413},
  };
  for (const auto& c : cases) {
    const RequestReader reader = read_at_once(c.bytes);
    EXPECT_EQ(reader.state(), c.state) << c.bytes.substr(0, 60);
    if (c.state == State::Failed) {
      EXPECT_EQ(reader.failure().status, c.status) << c.bytes.substr(0, 60);
    }
  }
}

// A socket may deliver a request in any pieces: one byte at a time gives the same request.
TEST(RequestReader, BytesOneAtATime) {
  const std::string bytes =
      "POST /add;x?q=1 HTTP/1.1\r\nHost: localhost\r\nCookie: a=1;\r\n b=2\r\n"
      "Content-Length: 7\r\n\r\nu=v&w=xEXTRA";
  const RequestReader whole = read_at_once(bytes);
  RequestReader pieces("127.0.0.1", 8080);
  for (const char c : bytes) {
    pieces.append(std::string(1, c));
    if (pieces.parse() != State::Reading) break;
  }
  ASSERT_EQ(whole.state(), State::Complete);
  ASSERT_EQ(pieces.state(), State::Complete);
  EXPECT_EQ(pieces.request().path, "/add");
  EXPECT_EQ(pieces.request().body, whole.request().body);
  EXPECT_EQ(pieces.request().body.first("w"), "x");
  EXPECT_EQ(pieces.request().cookies, whole.request().cookies);
  EXPECT_EQ(pieces.request().cookies.at("b"), "2");  // a continuation line joins the header
  EXPECT_TRUE(whole.unread_input());
}

}  // namespace
}  // namespace bracken::http
