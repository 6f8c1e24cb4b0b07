/*
 * Turns a multipart/form-data body into named fields and files. The server calls
 * multipart_boundary on the Content-Type once the request's head is complete, and passes the
 * result to decode_multipart when the body is in. The decoder walks the whole body with one
 * offset, part by part, and returns only at the closing boundary, so a truncated body throws and
 * yields no partial form. body_complete answers MalformedMultipart with 400 and TooManyFields with
 * 413.
 */
#include "gateway/multipart.hpp"

#include "gateway/http.hpp"
#include "util/text.hpp"

namespace bracken::gateway {

namespace {

// The value of parameter `name` in a header value such as
// `form-data; name="file"; filename="bookmarks.html"`: quoted (with backslash escapes) or
// token; nullopt when absent.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  // Starts at the first ";", so the leading word ("form-data") is never taken for a parameter.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && util::is_blank(value[i])) ++i;
    const std::size_t key_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    const std::string_view key = util::trim(value.substr(key_start, i - key_start));
    // A key without "=" is skipped; `i` already stands on the next ";" or at the end.
    if (i >= value.size() || value[i] == ';') continue;
    ++i;  // "="
    std::string parsed;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // The backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        parsed.push_back(value[i]);
      }
      if (i < value.size()) ++i;  // closing quote
    } else {
      const std::size_t start = i;
      while (i < value.size() && value[i] != ';') ++i;
      parsed = std::string(util::trim(value.substr(start, i - start)));
    }
    if (util::iequals(key, name)) return parsed;
    // The search resumes behind the value, so a ";" inside quotes does not split it.
    i = value.find(';', i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string_view type = util::trim(content_type.substr(0, content_type.find(';')));
  if (!util::iequals(type, "multipart/form-data")) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  // An empty boundary would make every line that begins with "--" a delimiter.
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

MultipartForm decode_multipart(std::string_view body, std::string_view boundary) {
  const std::string opening = "--" + std::string(boundary);
  // The line end before a boundary belongs to the delimiter, which keeps it out of the part's
  // content.
  const std::string delimiter = "\r\n" + opening;
  MultipartForm form;

  // Anything before the first boundary is preamble.
  std::size_t pos;
  if (body.starts_with(opening)) pos = opening.size();
  else if (auto at = body.find(delimiter); at != std::string_view::npos) pos = at + delimiter.size();
  else throw MalformedMultipart("Malformed multipart body: no boundary");

  std::size_t parts = 0;
  for (;;) {
    if (body.substr(pos, 2) == "--") return form;  // the closing boundary; epilogue ignored
    // Blanks may follow a boundary before its line end.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") throw MalformedMultipart("Malformed multipart body: boundary line");
    pos += 2;

    const std::size_t head_end = body.find("\r\n\r\n", pos);
    // With no headers the blank line follows at once; searching for "\r\n\r\n" would then run into
    // the content.
    const bool no_headers = body.substr(pos, 2) == "\r\n";
    if (!no_headers && (head_end == std::string_view::npos || head_end - pos > MAX_PART_HEADER))
      throw MalformedMultipart("Malformed multipart body: part header");
    const std::string_view head = no_headers ? std::string_view() : body.substr(pos, head_end - pos);
    pos = no_headers ? pos + 2 : head_end + 4;

    // A delimiter is the boundary followed by "--", blanks or a line end; the same characters
    // followed by anything else are content.
    std::size_t end = body.find(delimiter, pos);
    // With boundary "ab", "\r\n--abc" stays content because "c" follows, while "\r\n--ab--" ends
    // the part.
    while (end != std::string_view::npos) {
      const std::string_view after = body.substr(end + delimiter.size(), 2);
      if (after == "--" || after.starts_with("\r\n") || after.starts_with(' ') || after.starts_with('\t')) break;
      end = body.find(delimiter, end + 1);
    }
    if (end == std::string_view::npos) throw MalformedMultipart("Malformed multipart body: no closing boundary");
    const std::string_view content = body.substr(pos, end - pos);
    pos = end + delimiter.size();
    // Counts files and unnamed parts too, before their headers are read.
    if (++parts > MAX_FIELDS) throw TooManyFields("Too many form fields");

    std::optional<std::string> name, filename;
    std::string content_type;
    for (std::size_t line_start = 0; line_start < head.size();) {
      std::size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      const std::string_view line = head.substr(line_start, line_end - line_start);
      line_start = line_end + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view header = util::trim(line.substr(0, colon));
      const std::string_view value = util::trim(line.substr(colon + 1));
      if (util::iequals(header, "content-disposition")) {
        name = header_param(value, "name");
        filename = header_param(value, "filename");
      } else if (util::iequals(header, "content-type")) {
        content_type = std::string(value);
      }
    }
    if (!name || name->empty()) continue;  // a part that names no field belongs to none
    // An empty filename still makes the part a file; only a missing one makes it a field.
    if (filename) {
      form.files.push_back({util::utf8_sanitize(*name), util::utf8_sanitize(*filename), content_type, std::string(content)});
    } else if (!content.empty()) {
      // A field sent empty is left out, as if it had not been sent.
      form.fields.add(util::utf8_sanitize(*name), util::utf8_sanitize(content));
    }
  }
}

}  // namespace bracken::gateway
