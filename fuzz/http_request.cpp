// Reading one request from a connection's bytes (request line, headers with repeats and the
// ones refused: folded lines, lines without a colon, a blank in a name, Content-Lengths that
// disagree; the target split, Content-Length and the body cut at it, form and cookie
// decoding). Input: the bytes a client sends before it ends its side.
// Properties:
//  - the bytes in one piece and the same bytes in three pieces (cut where a hash of the input
//    says, as a socket might deliver them) give the same result;
//  - the result is that of a plain reference reading written below: the same state, the same
//    status for a refused request, the same request record for an accepted one;
//  - an accepted request keeps the limits: lines, header lines, body size, fields, cookies;
//    its path, fields and cookies are valid UTF-8.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "http/http.hpp"
#include "http/multipart.hpp"
#include "http/request_reader.hpp"
#include "http_reference.hpp"

namespace {

using namespace bracken;
using http::RequestReader;
using State = RequestReader::State;

constexpr int kPort = 8080;

struct Outcome {
  State state = State::Reading;
  int status = 0;
  http::Request request;
};

std::string ref_latin1(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string ref_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Path and query of a request target: fragment off, query after the first "?", the authority
// off ("//host..." or "scheme://host..."), then the ";" parameters of the last segment off.
std::pair<std::string, std::string> ref_split_target(std::string_view t) {
  t = t.substr(0, t.find('#'));
  std::string query;
  if (const auto q = t.find('?'); q != std::string_view::npos) {
    query = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  }
  std::string_view rest = t;
  bool authority = rest.starts_with("//");
  if (!authority) {
    // A scheme: a letter, then letters, digits, "+", "-", "."; then "://".
    std::size_t i = 0;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!rest.empty() && letter(rest[0])) {
      i = 1;
      while (i < rest.size() && (letter(rest[i]) || (rest[i] >= '0' && rest[i] <= '9') || rest[i] == '+' ||
                                 rest[i] == '-' || rest[i] == '.'))
        ++i;
      if (rest.substr(i).starts_with("://")) {
        rest = rest.substr(i + 1);
        authority = true;
      }
    }
  }
  if (authority) {
    const auto slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const auto last = rest.rfind('/');
  const auto semi = rest.find(';', last == std::string_view::npos ? 0 : last);
  return {std::string(rest.substr(0, semi)), query};
}

http::FormFields to_fields(const fuzz::RefForm& form) {
  http::FormFields fields;
  for (const auto& [name, values] : form.fields)
    for (const auto& value : values) fields.add(name, value);
  return fields;
}

// The whole request read at once, the rules spelled out one after another.
Outcome reference(std::string_view in, const std::string& bind_host) {
  Outcome out;
  auto refuse = [&](int status) {
    out.state = State::Failed;
    out.status = status;
    return out;
  };
  std::size_t pos = 0;
  // A line with its "\n"; nullopt with `too_long` set when it (or what came of it) is over the
  // limit; nullopt without when the input ended first (`rest` then holds what came).
  bool too_long = false;
  std::string_view rest;
  auto next_line = [&]() -> std::optional<std::string_view> {
    const auto nl = in.find('\n', pos);
    const std::size_t len = nl == std::string_view::npos ? in.size() - pos : nl + 1 - pos;
    if (len > http::MAX_LINE_LENGTH || (nl == std::string_view::npos && len == http::MAX_LINE_LENGTH)) {
      too_long = true;
      return std::nullopt;
    }
    if (nl == std::string_view::npos) {
      rest = in.substr(pos);
      pos = in.size();
      return std::nullopt;
    }
    const std::string_view line = in.substr(pos, len);
    pos += len;
    return line;
  };
  auto without_end = [](std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
  };

  const auto first = next_line();
  if (too_long) return refuse(414);
  if (!first) {
    out.state = State::Closed;
    return out;
  }
  std::vector<std::string_view> words;
  {
    const std::string_view raw = without_end(*first);
    std::size_t i = 0;
    while (i < raw.size()) {
      if (fuzz::ref_blank(raw[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < raw.size() && !fuzz::ref_blank(raw[j])) ++j;
      words.push_back(raw.substr(i, j - i));
      i = j;
    }
  }
  if (words.empty()) {
    out.state = State::Closed;
    return out;
  }
  if (words.size() >= 3) {
    const std::string_view v = words.back();
    if (!v.starts_with("HTTP/")) return refuse(400);
    const std::string_view number = v.substr(5);
    const auto dot = number.find('.');
    if (dot == std::string_view::npos) return refuse(400);
    const std::string_view major = number.substr(0, dot), minor = number.substr(dot + 1);
    if (!all_digits(major) || !all_digits(minor) || major.size() > 10 || minor.size() > 10) return refuse(400);
    if (major.find_first_not_of('0') != std::string_view::npos &&
        (major.size() - major.find_first_not_of('0') > 1 || major[major.find_first_not_of('0')] >= '2'))
      return refuse(505);
  }
  if (words.size() != 3) return refuse(400);
  const std::string method(words[0]);
  const std::string target = ref_latin1(words[1]);

  std::vector<std::pair<std::string, std::string>> headers;
  int lines = 0;
  for (;;) {
    const auto line = next_line();
    if (too_long) return refuse(431);
    if (line && (*line == "\r\n" || *line == "\n")) break;
    if (line && ++lines > http::MAX_HEADERS) return refuse(431);
    const std::string text = ref_latin1(without_end(line ? *line : rest));
    if (!line && text.empty()) break;  // the client ended the headers by closing
    // One "name: value" per line: no folding, a colon, no blank in the name.
    if (!text.empty() && (text[0] == ' ' || text[0] == '\t')) return refuse(400);
    const auto colon = text.find(':');
    if (colon == std::string::npos) return refuse(400);
    const std::string name = text.substr(0, colon);
    if (name.find(' ') != std::string::npos || name.find('\t') != std::string::npos) return refuse(400);
    headers.emplace_back(ref_lower(name), std::string(fuzz::ref_trim(text.substr(colon + 1))));
    if (!line) break;  // the client ended the headers by closing
  }
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  };

  if (method != "GET" && method != "POST") return refuse(501);
  const auto host = header("host");
  if (!http::host_allowed(bind_host, host)) return refuse(403);
  http::Request& r = out.request;
  r.method = method;
  const auto [path, query] = ref_split_target(target);
  r.path = path;
  const fuzz::RefForm query_form = fuzz::ref_form(query);
  if (query_form.kept > http::MAX_FIELDS) return refuse(413);
  r.query = to_fields(query_form);
  if (const auto cookie = header("cookie")) {
    const fuzz::RefCookies cookies = fuzz::ref_cookies(*cookie);
    if (cookies.pieces > http::MAX_FIELDS) return refuse(413);
    r.cookies = cookies.cookies;
  }
  r.gateway_host = host ? *host : "localhost:" + std::to_string(kPort);
  if (method == "GET") {
    out.state = State::Complete;
    return out;
  }

  // Content-Length: an optionally signed run of digits, blanks around it; read as its
  // significant digits and a sign (nullopt: no such number).
  struct Length {
    bool negative;
    std::string digits;  // without leading zeros; empty for zero
  };
  auto read_length = [](std::string_view text) -> std::optional<Length> {
    std::string_view number = fuzz::ref_trim(text);
    bool negative = false;
    if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
      negative = number[0] == '-';
      number.remove_prefix(1);
    }
    if (!all_digits(number)) return std::nullopt;
    const auto significant = number.find_first_not_of('0');
    if (significant == std::string_view::npos) return Length{false, ""};
    return Length{negative, std::string(number.substr(significant))};
  };
  const auto first_length = read_length(header("content-length").value_or("0"));
  if (!first_length || first_length->negative) return refuse(400);
  const auto boundary = http::multipart_boundary(header("content-type").value_or(""));
  const std::size_t cap = boundary ? http::MAX_UPLOAD_SIZE : http::MAX_BODY_SIZE;
  const std::string& digits = first_length->digits;
  if (digits.size() > 12 || (!digits.empty() && std::stoull(digits) > cap)) return refuse(413);
  const std::size_t length = digits.empty() ? 0 : std::stoull(digits);
  // Every other Content-Length must be a number, and the same one.
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    const auto other = read_length(value);
    if (!other || other->negative || other->digits != digits) return refuse(400);
  }
  const std::string_view body = in.substr(pos, length);  // fewer when the client ended first

  if (boundary) {
    try {
      http::MultipartForm form = http::decode_multipart(body, *boundary);
      r.body = std::move(form.fields);
      r.files = std::move(form.files);
    } catch (const http::TooManyFields&) {
      return refuse(413);
    } catch (const http::MalformedMultipart&) {
      return refuse(400);
    }
  } else {
    const fuzz::RefForm body_form = fuzz::ref_form(util::utf8_sanitize(body));
    if (body_form.kept > http::MAX_FIELDS) return refuse(413);
    r.body = to_fields(body_form);
  }
  out.state = State::Complete;
  return out;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

Outcome outcome_of(RequestReader& reader) {
  Outcome out;
  out.state = reader.state();
  if (out.state == State::Failed) out.status = reader.failure().status;
  if (out.state == State::Complete) out.request = reader.request();
  return out;
}

bool same_request(const http::Request& a, const http::Request& b) {
  if (a.files.size() != b.files.size()) return false;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    const auto &x = a.files[i], &y = b.files[i];
    if (x.field != y.field || x.filename != y.filename || x.content_type != y.content_type || x.bytes != y.bytes)
      return false;
  }
  return a.method == b.method && a.path == b.path && a.query == b.query && a.body == b.body &&
         a.cookies == b.cookies && a.gateway_host == b.gateway_host;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.state == b.state && a.status == b.status && (a.state != State::Complete || same_request(a.request, b.request));
}

std::size_t field_count(const http::FormFields& fields) {
  std::size_t n = 0;
  for (const auto& entry : fields.entries()) n += entry.second.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::uint64_t hash = fnv1a(input);
  const std::string bind_host = hash & 1 ? "127.0.0.1" : "0.0.0.0";

  // In one piece, through the buffer a socket reads into.
  RequestReader whole(bind_host, kPort);
  char* into = whole.prepare(size + 16);
  if (size > 0) std::memcpy(into, data, size);
  whole.commit(size);
  whole.parse();
  whole.end_of_input();
  whole.parse();
  FUZZ_CHECK(whole.state() != State::Reading, "still reading after the end of the input");
  const Outcome one = outcome_of(whole);

  // In three pieces; once the reader has decided, the rest is not fed.
  const std::size_t cut1 = size == 0 ? 0 : (hash >> 8) % (size + 1);
  const std::size_t cut2 = cut1 + (size - cut1 == 0 ? 0 : (hash >> 32) % (size - cut1 + 1));
  RequestReader pieces(bind_host, kPort);
  for (const auto& [from, to] : {std::pair{std::size_t{0}, cut1}, std::pair{cut1, cut2}, std::pair{cut2, size}}) {
    if (pieces.state() != State::Reading) break;
    pieces.append(input.substr(from, to - from));
    pieces.parse();
  }
  if (pieces.state() == State::Reading) {
    pieces.end_of_input();
    pieces.parse();
  }
  const Outcome three = outcome_of(pieces);
  FUZZ_CHECK(same(one, three), "one piece and three pieces differ");
  if (one.state == State::Failed)
    FUZZ_CHECK(whole.failure().message == pieces.failure().message, "failure messages differ");
  FUZZ_CHECK(whole.request_line() == pieces.request_line(), "request lines differ");

  const Outcome expected = reference(input, bind_host);
  FUZZ_CHECK(same(one, expected), "differs from the reference reading");

  if (one.state == State::Complete) {
    const http::Request& r = one.request;
    FUZZ_CHECK(whole.headers().size() <= static_cast<std::size_t>(http::MAX_HEADERS), "too many headers");
    FUZZ_CHECK(field_count(r.query) <= http::MAX_FIELDS && field_count(r.body) <= http::MAX_FIELDS &&
                   r.cookies.size() <= http::MAX_FIELDS,
               "too many fields");
    FUZZ_CHECK(r.path.size() <= 2 * http::MAX_LINE_LENGTH, "a target longer than a line");
    FUZZ_CHECK(fuzz::valid_utf8(r.path), r.path);
    for (const auto* fields : {&r.query, &r.body})
      for (const auto& [name, values] : fields->entries()) {
        FUZZ_CHECK(fuzz::valid_utf8(name), name);
        for (const auto& value : values) FUZZ_CHECK(fuzz::valid_utf8(value), value);
      }
    for (const auto& [name, value] : r.cookies) FUZZ_CHECK(fuzz::valid_utf8(name) && fuzz::valid_utf8(value), name);
    std::size_t file_bytes = 0;
    for (const auto& file : r.files) file_bytes += file.bytes.size();
    FUZZ_CHECK(file_bytes <= size, "more file bytes than the input");
  }
  return 0;
}
