/*
 * Feeds byte strings to a RequestReader without a socket and checks the state it ends in, the
 * failure it reports and the Request it builds. The caller repeats append() and parse() while the
 * state is Reading, and calls end_of_input() when the client will send no more. request() is read
 * after Complete and failure() after Failed. The last test compares delivery in one piece with
 * delivery byte by byte.
 */
#include "http/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bracken::http {
namespace {

using State = RequestReader::State;

// The end of input is reported only if the bytes alone do not settle the outcome, and parse() must
// run again for the reader to act on it. A Content-Length of 9 with three body bytes becomes
// Complete this way.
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

// A header is one line "name: value". Whatever a proxy in front might read differently is
// refused, and nothing of the request is dispatched.
TEST(RequestReader, AmbiguousHeadersAreRefused) {
  struct Case {
    std::string head;  // header lines of a POST with the body "a=1"
    std::string message;
  };
  // A second length that is a number but differs is a conflict, even one with 23 digits; one that
  // is not a number is invalid, whatever the first one said.
  const Case cases[] = {
      {"Host: localhost\r\nX-Junk\r\n", "Header line without colon"},
      {"X-Junk\r\nHost: localhost\r\n", "Header line without colon"},
      {"Host : localhost\r\n", "Blank in header name"},
      {"Content-Length\t: 3\r\n", "Blank in header name"},
      {"Cookie: a=1\r\n b=2\r\n", "Folded header line"},
      {"Cookie: a=1\r\n\tb=2\r\n", "Folded header line"},
      {" Host: localhost\r\n", "Folded header line"},
      {"Content-Length: 3\r\nContent-Length: 2\r\n", "Conflicting Content-Length"},
      {"Content-Length: 2\r\nX: y\r\ncontent-length: 3\r\n", "Conflicting Content-Length"},
      {"Content-Length: 3\r\nContent-Length: 99999999999999999999999\r\n", "Conflicting Content-Length"},
      {"Content-Length: 3\r\nContent-Length: x\r\n", "Invalid Content-Length"},
  };
  for (const auto& c : cases) {
    const std::string bytes = "POST / HTTP/1.1\r\n" + c.head + "\r\na=1";
    const RequestReader reader = read_at_once(bytes);
    ASSERT_EQ(reader.state(), State::Failed) << c.head;
    EXPECT_EQ(reader.failure().status, 400) << c.head;
    EXPECT_EQ(reader.failure().message, c.message) << c.head;
  }
  // The same length twice, however written, is one length.
  const RequestReader repeated = read_at_once("POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length:  +03 \r\n\r\na=1");
  // The blanks around "+03" are trimmed, and the plus sign and leading zero do not change the
  // value, so both lines mean 3.
  ASSERT_EQ(repeated.state(), State::Complete);
  EXPECT_EQ(repeated.request().body.first("a"), "1");
}

// A socket may deliver a request in any pieces: one byte at a time gives the same request.
TEST(RequestReader, BytesOneAtATime) {
  // The body "u=v&w=x" has exactly the 7 bytes announced, so "EXTRA" lies beyond the end of the
  // request.
  const std::string bytes =
      "POST /add;x?q=1 HTTP/1.1\r\nHost: localhost\r\nCookie: a=1; b=2\r\n"
      "Content-Length: 7\r\n\r\nu=v&w=xEXTRA";
  const RequestReader whole = read_at_once(bytes);
  RequestReader pieces("127.0.0.1", 8080);
  for (const char c : bytes) {
    pieces.append(std::string(1, c));
    // The loop ends with the seventh body byte, so this reader gets none of "EXTRA". The other
    // reader was given all of it at once and reports it as unread input below.
    if (pieces.parse() != State::Reading) break;
  }
  ASSERT_EQ(whole.state(), State::Complete);
  ASSERT_EQ(pieces.state(), State::Complete);
  EXPECT_EQ(pieces.request().path, "/add");
  EXPECT_EQ(pieces.request().body, whole.request().body);
  EXPECT_EQ(pieces.request().body.first("w"), "x");
  EXPECT_EQ(pieces.request().cookies, whole.request().cookies);
  EXPECT_EQ(pieces.request().cookies.at("b"), "2");
  EXPECT_TRUE(whole.unread_input());
}

}  // namespace
}  // namespace bracken::http
