#include "http/multipart.hpp"

#include "http/http.hpp"
#include "util/text.hpp"

namespace bracken::http {

namespace {

// The value of parameter `name` in a header value such as
// `form-data; name="file"; filename="bookmarks.html"`: quoted or
// token; nullopt when absent.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && util::is_blank(value[i])) ++i;
    const std::size_t key_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    const std::string_view key = util::trim(value.substr(key_start, i - key_start));
    if (i >= value.size() || value[i] == ';') continue;
    ++i;  // "="
    std::string parsed;
    if (i < value.size() && value[i] == '"') {
      // Browsers write a quote inside the value as %22 (and CR, LF as %0D, %0A); a backslash is
      // an ordinary character (a file name from Windows may hold several).
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        const std::string_view rest = value.substr(i, 3);
        if (rest == "%22" || rest == "%0D" || rest == "%0A") {
          parsed.push_back(rest == "%22" ? '"' : rest == "%0D" ? '\r' : '\n');
          i += 2;
        } else {
          parsed.push_back(value[i]);
        }
      }
      if (i < value.size()) ++i;  // closing quote
    } else {
      const std::size_t start = i;
      while (i < value.size() && value[i] != ';') ++i;
      parsed = std::string(util::trim(value.substr(start, i - start)));
    }
    if (util::iequals(key, name)) return parsed;
    i = value.find(';', i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string_view type = util::trim(content_type.substr(0, content_type.find(';')));
  if (!util::iequals(type, "multipart/form-data")) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

MultipartForm decode_multipart(std::string_view body, std::string_view boundary) {
  const std::string opening = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + opening;
  MultipartForm form;

  // A delimiter is the boundary followed by "--" (the closing one), or by blanks and a line
  // end; the same characters followed by anything else are content (or preamble).
  auto delimiter_ends_at = [&](std::size_t at) {
    std::size_t i = at;
    if (body.substr(i, 2) == "--") return true;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    return body.substr(i, 2) == "\r\n";
  };
  // The start of the next delimiter (its line end before the boundary) from `from` on.
  auto next_delimiter = [&](std::size_t from) {
    std::size_t at = body.find(delimiter, from);
    while (at != std::string_view::npos && !delimiter_ends_at(at + delimiter.size())) at = body.find(delimiter, at + 1);
    return at;
  };

  // Anything before the first boundary is preamble.
  std::size_t pos;
  if (body.starts_with(opening) && delimiter_ends_at(opening.size())) pos = opening.size();
  else if (auto at = next_delimiter(0); at != std::string_view::npos) pos = at + delimiter.size();
  else throw MalformedMultipart("Malformed multipart body: no boundary");

  std::size_t parts = 0;
  for (;;) {
    if (body.substr(pos, 2) == "--") return form;  // the closing boundary; epilogue ignored
    // Blanks may follow a boundary before its line end.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    pos += 2;  // the line end (delimiter_ends_at saw it)

    // The part runs to the next delimiter; its header block, if any, ends inside it.
    const std::size_t end = next_delimiter(pos);
    if (end == std::string_view::npos) throw MalformedMultipart("Malformed multipart body: no closing boundary");
    const std::string_view part = body.substr(pos, end - pos);
    pos = end + delimiter.size();
    std::string_view head, content;
    if (part.starts_with("\r\n")) {
      content = part.substr(2);  // no headers
    } else {
      const std::size_t head_end = part.substr(0, MAX_PART_HEADER + 4).find("\r\n\r\n");
      if (head_end == std::string_view::npos || head_end > MAX_PART_HEADER)
        throw MalformedMultipart("Malformed multipart body: part header");
      head = part.substr(0, head_end);
      content = part.substr(head_end + 4);
    }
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
    if (filename) {
      form.files.push_back({util::utf8_sanitize(*name), util::utf8_sanitize(*filename), content_type, std::string(content)});
    } else if (!content.empty()) {
      form.fields.add(util::utf8_sanitize(*name), util::utf8_sanitize(content));
    }
  }
}

}  // namespace bracken::http
