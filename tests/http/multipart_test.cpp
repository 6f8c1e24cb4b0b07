// multipart/form-data decoding: boundaries from the Content-Type, text fields and files, and
// the malformed bodies that must be refused rather than guessed at.
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include "http/http.hpp"

namespace bracken::http {
namespace {

TEST(Multipart, BoundaryFromContentType) {
  const struct {
    std::string content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryX", "----WebKitFormBoundaryX"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=xyz", "xyz"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
}

TEST(Multipart, FieldsAndFiles) {
  const std::string body =
      "preamble\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"_csrf\"\r\n\r\n"
      "tok\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n"
      "--B\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"C:\\b%22k;s.html\"\r\n"
      "Content-Type: text/html\r\n\r\n"
      "caf\xe9\r\n--B-not-a-boundary\r\n\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"none\"; filename=\"\"\r\n\r\n"
      "\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"text\"\r\n\r\n"
      "\xff\r\n"
      "--B--\r\nepilogue";
  const MultipartForm form = decode_multipart(body, "B");
  EXPECT_EQ(form.fields.first("_csrf"), "tok");
  EXPECT_FALSE(form.fields.contains("empty"));  // empty values are dropped, as in urlencoded forms
  EXPECT_EQ(form.fields.first("text"), "\xef\xbf\xbd");  // text fields are made valid UTF-8
  ASSERT_EQ(form.files.size(), 2u);
  EXPECT_EQ(form.files[0].field, "file");
  EXPECT_EQ(form.files[0].filename, "C:\\b\"k;s.html");
  EXPECT_EQ(form.files[0].content_type, "text/html");
  EXPECT_EQ(form.files[0].bytes, "caf\xe9\r\n--B-not-a-boundary\r\n");  // bytes kept exactly
  EXPECT_EQ(form.files[1].bytes, "");
}

TEST(Multipart, MalformedBodiesAreRefused) {
  const std::string cases[] = {
      "",
      "no boundary at all",
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno closing boundary",
      "--B\r\nContent-Disposition: form-data; name=\"a\"",  // header block never ends
      "--Bjunk\r\n",
      "--B\r\n" + std::string(MAX_PART_HEADER + 10, 'h') + "\r\n\r\nx\r\n--B--",
  };
  for (const auto& body : cases) EXPECT_THROW(decode_multipart(body, "B"), MalformedMultipart) << body.substr(0, 40);

  std::string many;
  for (std::size_t i = 0; i <= MAX_FIELDS; ++i) many += "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  EXPECT_THROW(decode_multipart(many + "--B--", "B"), TooManyFields);
}

// Only the boundary followed by "--", or by blanks and a line end, makes a delimiter: at the
// start of the body as anywhere else. A part's header block ends before the next delimiter.
TEST(Multipart, OnlyWholeDelimiterLinesSplit) {
  const std::string file = "Content-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n";
  struct Case { std::string body, bytes; };
  const Case cases[] = {
      {"--Bx\r\n--B\r\n" + file + "data\r\n--B--", "data"},     // "--Bx" first is preamble
      {"--B\r\n" + file + "a\r\n--B x\r\nb\r\n--B--", "a\r\n--B x\r\nb"},  // content
  };
  for (const auto& c : cases) {
    const MultipartForm form = decode_multipart(c.body, "B");
    ASSERT_EQ(form.files.size(), 1u) << c.body;
    EXPECT_EQ(form.files[0].bytes, c.bytes);
  }
  // Was read as one part whose header block ran on into the next part's.
  EXPECT_THROW(decode_multipart("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n--B\r\n" + file + "x\r\n--B--", "B"),
               MalformedMultipart);
}

}  // namespace
}  // namespace bracken::http
