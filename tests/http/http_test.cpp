/*
 * Checks the functions that turn raw request text into values and a Response into bytes, by plain
 * calls with no socket or running server. Most tests walk a table of inputs and expected results
 * and stream the input into the failure message, so that a failing row names itself. Dates are
 * handed in by the caller, which lets whole response heads be compared byte for byte.
 */
#include "http/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace bracken::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using http::FormFields;
using http::Response;

// The fragment must be cut before the query is looked for: in "/x#a?b" it takes the "?" with it
// and no query is left. A URL that ends after its host gives an empty path, not "/".
TEST(GatewayHttp, SplitTarget) {
  struct Case { std::string target, path, query; };
  const Case cases[] = {
      {"/", "/", ""},
      {"/search?q=a&page=2#top", "/search", "q=a&page=2"},
      {"/x#a?b", "/x", ""},                       // the fragment goes first
      {"/a?b?c", "/a", "b?c"},                    // the first "?" splits
      {"//host/x?y=1", "/x", "y=1"},              // authority without scheme
      {"http://h:8080/x/y", "/x/y", ""},
      {"http://h", "", ""},
      {"/tags/a;b?x=1", "/tags/a", "x=1"},        // params of the last segment
      {"/a;b/c", "/a;b/c", ""},                   // ... and only of the last one
      {"/p%20q?a=%41", "/p%20q", "a=%41"},        // nothing decoded
  };
  for (const auto& c : cases) {
    const Target t = split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

// A piece is split at its first "=", so "k=a=b" gives "a=b", and ";" does not separate pieces.
// Names are decoded like values. The incomplete UTF-8 sequence %E2%82 becomes one U+FFFD, while a
// "%" without hex digits stays as it is.
TEST(GatewayHttp, FormDecode) {
  using Entries = std::vector<FormFields::Entry>;
  struct Case { std::string text; Entries expected; };
  const Case cases[] = {
      {"a=1&b=&a=2&c", {{"a", {"1", "2"}}}},
      {"q=fish+chips%21", {{"q", {"fish chips!"}}}},
      {"q=%E2%82", {{"q", {"\xEF\xBF\xBD"}}}},
      {"q=100%", {{"q", {"100%"}}}},
      {"=x", {{"", {"x"}}}},
      {"a=+&b=%20", {{"a", {" "}}, {"b", {" "}}}},  // the empty test comes before decoding
      {"a=1;b=2", {{"a", {"1;b=2"}}}},
      {"k=a=b", {{"k", {"a=b"}}}},
      {"&&x=1&", {{"x", {"1"}}}},
      {"b=2&a=1&b=3", {{"b", {"2", "3"}}, {"a", {"1"}}}},
      {"na%6De=caf%C3%A9", {{"name", {"caf\xC3\xA9"}}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.text).entries(), c.expected) << c.text;
}

TEST(GatewayHttp, FieldLimits) {
  // Builds n pieces with distinct names: pieces(2, "=1", "&") gives "n0=1&n1=1".
  auto pieces = [](std::size_t n, std::string_view kept, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += std::string(i ? separator : "") + "n" + std::to_string(i) + std::string(kept);
    return text;
  };
  // Only kept pieces count: empty values and pieces without "=" do not.
  const std::string dropped = "&" + pieces(MAX_FIELDS, "=", "&") + "&" + pieces(MAX_FIELDS, "", "&");
  // The text holds three times MAX_FIELDS pieces and a third of them are kept, so counting
  // separators would wrongly refuse it.
  EXPECT_EQ(form_decode(pieces(MAX_FIELDS, "=1", "&") + dropped).entries().size(), MAX_FIELDS);
  EXPECT_THROW(form_decode(pieces(MAX_FIELDS + 1, "=1", "&")), TooManyFields);
  // Repeated names count once per value.
  EXPECT_THROW(form_decode("a=1&a=2&" + pieces(MAX_FIELDS - 1, "=1", "&")), TooManyFields);
  try {
    form_decode(pieces(MAX_FIELDS + 1, "=1", "&"));
  } catch (const TooManyFields& e) {
    EXPECT_STREQ(e.what(), "Too many form fields");
  }

  EXPECT_EQ(parse_cookies(pieces(MAX_FIELDS, "=1", "; ") + "; junk").size(), MAX_FIELDS);
  EXPECT_THROW(parse_cookies(pieces(MAX_FIELDS + 1, "=1", "; ")), TooManyFields);
  try {
    parse_cookies(pieces(MAX_FIELDS + 1, "=", ";"));
  } catch (const TooManyFields& e) {
    EXPECT_STREQ(e.what(), "Too many cookies");
  }
}

TEST(GatewayHttp, ParseCookies) {
  using Map = std::map<std::string, std::string>;
  // A repeated name takes its last value, where a form field keeps them all. Blanks around names
  // and values are trimmed, but quotes and %20 stay as sent: cookie values are not decoded.
  EXPECT_EQ(parse_cookies("theme=dark; _csrf=one; junk; _csrf=two ;  sp  =  v  ; q=\"x%20\""),
            (Map{{"theme", "dark"}, {"_csrf", "two"}, {"sp", "v"}, {"q", "\"x%20\""}}));
  EXPECT_EQ(parse_cookies("a=b=c;;empty="), (Map{{"a", "b=c"}, {"empty", ""}}));
  EXPECT_TRUE(parse_cookies("").empty());
}

TEST(GatewayHttp, SerializeResponse) {
  Response r;
  r.status = 303;
  r.headers.set("Location", "/pages");
  r.headers.set("X-Frame-Options", "DENY");
  // The record's own headers follow the fixed ones and do not replace them, so X-Frame-Options
  // appears twice.
  EXPECT_EQ(serialize_response(r, "Sun, 06 Nov 1994 08:49:37 GMT"),
            "HTTP/1.0 303 See Other\r\n"
            "Server: Bracken\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "X-Frame-Options: DENY\r\n"
            "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'unsafe-inline'; img-src 'self' data:\r\n"
            "Location: /pages\r\n"
            "X-Frame-Options: DENY\r\n"
            "\r\n");

  Response json;
  json.content_type = "application/json";
  json.body = "{\"a\": \"\xC3\xA9\"}";
  const std::string out = serialize_response(json, "D");
  EXPECT_TRUE(out.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(out, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_TRUE(out.ends_with("\r\n\r\n{\"a\": \"\xC3\xA9\"}"));
  // Without a Content-Length the client takes the closing of the connection as the end of the
  // body, as HTTP/1.0 allows.
  EXPECT_THAT(out, Not(HasSubstr("Content-Length")));

  Response odd;
  odd.status = 299;
  EXPECT_TRUE(serialize_response(odd, "D").starts_with("HTTP/1.0 299 \r\n"));
}

TEST(GatewayHttp, SerializeRefusesLineBreaksInHeaders) {
  // A line break in a value would start a new header line in the output, so the serializer throws.
  // The last value needs its length 3 because a string made from the bare literal would end at the
  // NUL.
  for (const std::string& value : {std::string("/x\r\nSet-Cookie: a=b"), std::string("/x\nY: z"), std::string("a\0b", 3)}) {
    Response r;
    r.headers.set("Location", value);
    EXPECT_THROW(serialize_response(r, "D"), std::invalid_argument);
  }
  Response r;
  r.content_type = "text/plain\r\nX: y";
  EXPECT_THROW(serialize_response(r, "D"), std::invalid_argument);
}

TEST(GatewayHttp, ServerErrorResponse) {
  const std::string out = server_error_response(400, "Bad <input> & 'more'", "DATE");
  const auto head_end = out.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string body = out.substr(head_end + 4);
  EXPECT_EQ(out.substr(0, head_end + 4),
            "HTTP/1.0 400 Bad <input> & 'more'\r\n"
            "Server: Bracken\r\n"
            "Date: DATE\r\n"
            "Connection: close\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_THAT(body, HasSubstr("400"));
  EXPECT_THAT(body, HasSubstr("Bad &lt;input&gt; &amp; &#x27;more&#x27;"));
  EXPECT_THAT(body, HasSubstr("The server could not understand the request."));
}

TEST(GatewayHttp, ErrorReasonPhraseStaysOneSafeLine) {
  // CR and LF turn into one blank each, which gives the two blanks before "X". The euro sign has
  // no ISO-8859-1 byte and becomes "?", while the accented e is sent as the single byte E9. The
  // page keeps the UTF-8 text.
  const std::string out = server_error_response(502, "Gateway error: bad\r\nX: y \xE2\x82\xAC caf\xC3\xA9", "D");
  EXPECT_TRUE(out.starts_with("HTTP/1.0 502 Gateway error: bad  X: y ? caf\xE9\r\nServer: Bracken\r\n"));
  EXPECT_THAT(out, HasSubstr("<p>Gateway error: bad\r\nX: y \xE2\x82\xAC caf\xC3\xA9</p>"));

  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain", "plain"},
      {"tab\there\x7f", "tab here "},
      {"\xC2\x85next", " next"},      // C1 control
      {"\xF0\x9F\x98\x80!", "?!"},    // beyond ISO-8859-1
      {"bad\xFF", "bad?"},            // not UTF-8 at all
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_reason(c.in), c.out) << c.in;
}

TEST(GatewayHttp, HttpDate) {
  // The argument counts seconds since 1970 in UTC: 784111777 is 9075 days of 86400 seconds plus
  // 31777 seconds, which is 08:49:37.
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(GatewayHttp, QuoteForMessage) {
  struct Case { std::string raw, quoted; };
  // Text with just a single quote in it is put in double quotes; with both kinds, single quotes
  // are used and the inner one is escaped. Bytes are read as ISO-8859-1, so E9 comes out as two
  // bytes of UTF-8.
  const Case cases[] = {
      {"GET", "'GET'"},
      {"it's", "\"it's\""},
      {"a'\"", "'a\\'\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\x01\t\x7f", "'\\x01\\t\\x7f'"},
      {"\xE9\xA0", "'\xC3\xA9\\xa0'"},  // ISO-8859-1 text; no-break space is not printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote_for_message(c.raw), c.quoted) << c.raw;
}

TEST(GatewayHttp, LogRedaction) {
  struct Case { std::string in, out; };
  // What follows "/bookmark?" is hidden up to the next blank or tab. An empty query leaves nothing
  // to hide, and "/bookmarks?" is another path.
  const Case cases[] = {
      {"\"GET /bookmark?url=https%3A%2F%2Fa.example&token=s3cret HTTP/1.1\" 200 -",
       "\"GET /bookmark?[redacted] HTTP/1.1\" 200 -"},
      {"/bookmark?a /bookmark?b\tc", "/bookmark?[redacted] /bookmark?[redacted]\tc"},
      {"\"GET /bookmark? HTTP/1.1\" 200 -", "\"GET /bookmark? HTTP/1.1\" 200 -"},
      {"/bookmark?", "/bookmark?"},
      {"/bookmarks?x=1 /bookmark", "/bookmarks?x=1 /bookmark"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_message(c.in), c.out) << c.in;

  EXPECT_EQ(format_log_line("\"GET /bookmark?t=1 HTTP/1.1\" 200 -"),
            "[Gateway] \"GET /bookmark?[redacted] HTTP/1.1\" 200 -");
  // Line feed and escape are written out as \x0a and \x1b, so the message stays on one line, while
  // UTF-8 text passes through.
  EXPECT_EQ(format_log_line("code 502, message a\nb\x1b[31m caf\xC3\xA9"),
            "[Gateway] code 502, message a\\x0ab\\x1b[31m caf\xC3\xA9");
}

TEST(GatewayHttp, HostCheck) {
  struct Case { std::string bind; std::optional<std::string> host; bool allowed; };
  // A loopback bind address limits the Host header to loopback names and addresses, with a port
  // that must be digits if there is a colon; on the other addresses a foreign name passes. A
  // missing Host is allowed but an empty one is not, hence the optional.
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, true},
      {"127.0.0.1", "localhost", true},
      {"127.0.0.1", "LocalHost:8080", true},
      {"127.0.0.1", "127.0.0.1:8081", true},
      {"127.0.0.1", "[::1]:8080", true},
      {"127.0.0.1", "[::1]", true},
      {"127.0.0.1", "evil.example", false},
      {"127.0.0.1", "evil.example:8080", false},
      {"127.0.0.1", "localhost.evil.example", false},
      {"127.0.0.1", "127.0.0.1.nip.io:8080", false},
      {"127.0.0.1", "localhost:80x", false},
      {"127.0.0.1", "localhost:", false},
      {"127.0.0.1", "", false},
      {"127.8.9.10", "evil.example", false},
      {"::1", "evil.example", false},
      {"localhost", "evil.example", false},
      {"0.0.0.0", "evil.example", true},
      {"::", "evil.example", true},
      {"192.168.1.5", "evil.example:8080", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_allowed(c.bind, c.host), c.allowed) << c.bind << " / " << c.host.value_or("(none)");
}

TEST(GatewayHttp, LoopbackBind) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "0:0:0:0:0:0:0:1", "localhost", "LOCALHOST",
                           "::ffff:127.0.0.1"})
    EXPECT_TRUE(is_loopback_bind(host)) << host;
  for (const char* host : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "::2", "example.org", ""})
    EXPECT_FALSE(is_loopback_bind(host)) << host;
}

}  // namespace
}  // namespace bracken::http
