// Multipart form bodies. Input: a Content-Type value, "\n", then the body.
// Properties: a boundary taken from the type has 1 to 70 characters; the body is refused as
// malformed exactly when a plain reference split (below) finds it malformed, and for too many
// parts exactly when the reference counts more than MAX_FIELDS; an accepted body gives no more
// files and values than the reference has parts, every file's bytes are exactly those of a
// reference part (in order), every text value is a reference part's content as valid UTF-8.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "http/http.hpp"
#include "http/multipart.hpp"
#include "util/text.hpp"

namespace {

using namespace bracken;

struct RefParts {
  bool malformed = false;
  bool too_many = false;
  std::vector<std::string_view> contents;  // of every part, in order
};

// Cuts the body at its delimiter lines: "--" boundary at the very start or after a CRLF,
// followed by "--" (the last one) or by blanks and a CRLF. Each part between two of them is
// a header block ended by an empty line (or no headers: an empty line at once), then content.
RefParts reference(std::string_view body, std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);
  RefParts out;
  // Whether a delimiter's boundary begins at `at`; sets where its line ends and if it closes.
  std::size_t line_end = 0;
  bool closing = false;
  auto delimiter_at = [&](std::size_t at) {
    if (body.substr(at, dash.size()) != dash) return false;
    std::size_t i = at + dash.size();
    if (body.substr(i, 2) == "--") {
      closing = true;
      line_end = i + 2;
      return true;
    }
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    if (body.substr(i, 2) != "\r\n") return false;
    closing = false;
    line_end = i + 2;
    return true;
  };
  std::optional<std::size_t> first;
  for (std::size_t at = 0; at < body.size() && !first; ++at)
    if ((at == 0 || (at >= 2 && body.substr(at - 2, 2) == "\r\n")) && delimiter_at(at)) first = at;
  if (!first) {
    out.malformed = true;
    return out;
  }
  while (!closing) {
    const std::size_t start = line_end;
    std::optional<std::size_t> next;  // where the part's content ends (the CRLF before "--")
    for (std::size_t at = start + 2; at <= body.size() && !next; ++at)
      if (body.substr(at - 2, 2) == "\r\n" && delimiter_at(at)) next = at - 2;
    if (!next) {
      out.malformed = true;
      return out;
    }
    const std::string_view part = body.substr(start, *next - start);
    std::string_view content;
    if (part.substr(0, 2) == "\r\n") {
      content = part.substr(2);
    } else {
      const std::size_t blank = part.find("\r\n\r\n");
      if (blank == std::string_view::npos || blank > http::MAX_PART_HEADER) {
        out.malformed = true;
        return out;
      }
      content = part.substr(blank + 4);
    }
    if (out.contents.size() == http::MAX_FIELDS) {
      out.too_many = true;
      return out;
    }
    out.contents.push_back(content);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t nl = input.find('\n');
  const std::string_view content_type = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  const std::optional<std::string> boundary = http::multipart_boundary(content_type);
  if (!boundary) return 0;
  FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70, *boundary);

  const RefParts expected = reference(body, *boundary);
  http::MultipartForm form;
  try {
    form = http::decode_multipart(body, *boundary);
  } catch (const http::MalformedMultipart&) {
    FUZZ_CHECK(expected.malformed, "a well-formed body refused as malformed");
    return 0;
  } catch (const http::TooManyFields&) {
    FUZZ_CHECK(expected.too_many, "a body within the part limit refused");
    return 0;
  }
  FUZZ_CHECK(!expected.malformed, "a malformed body accepted");
  FUZZ_CHECK(!expected.too_many, "more parts than the limit accepted");

  std::size_t values = 0;
  for (const auto& entry : form.fields.entries()) values += entry.second.size();
  FUZZ_CHECK(form.files.size() + values <= expected.contents.size(), "more files and fields than parts");
  // Files in order, each exactly the bytes of a part; text values likewise, as UTF-8.
  std::size_t at = 0;
  for (const auto& file : form.files) {
    while (at < expected.contents.size() && expected.contents[at] != file.bytes) ++at;
    FUZZ_CHECK(at < expected.contents.size(), "a file's bytes are not those of a part");
    ++at;
    FUZZ_CHECK(fuzz::valid_utf8(file.field) && fuzz::valid_utf8(file.filename), file.field);
  }
  std::set<std::string> texts;
  for (const std::string_view content : expected.contents) texts.insert(util::utf8_sanitize(content));
  for (const auto& [name, list] : form.fields.entries()) {
    FUZZ_CHECK(fuzz::valid_utf8(name), name);
    for (const std::string& value : list) {
      FUZZ_CHECK(fuzz::valid_utf8(value) && !value.empty(), value);
      FUZZ_CHECK(texts.count(value) == 1, "a text value that is no part's content");
    }
  }
  return 0;
}
