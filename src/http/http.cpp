/*
 * Parses the text of incoming HTTP requests (targets, form fields, cookies) and writes the
 * outgoing text: handler responses, error pages and log lines. The functions keep no state between
 * calls, so they can be called in any order. Control characters are handled by destination: a line
 * break or NUL in a header line throws, while reason phrases and log lines are rewritten and still
 * go out. The last two functions decide whether a Host header fits the address the server is bound
 * to.
 */
#include "http/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "util/http_status.hpp"
#include "util/text.hpp"
#include "util/uri.hpp"

namespace bracken::http {

namespace {

// A short explanation of each status the server answers by itself.
std::string_view explanation(int status) {
  switch (status) {
    case 400: return "The server could not understand the request.";
    case 403: return "The server refuses to answer this request.";
    case 408: return "The request did not arrive in time.";
    case 413: return "The request is larger than the server accepts.";
    case 414: return "The request target is longer than the server accepts.";
    case 431: return "The request header fields are too large.";
    case 501: return "The server does not support this method.";
    case 502: return "The server could not produce a response for this request.";
    case 505: return "The server does not support this HTTP version.";
    default: return util::reason_phrase(status);
  }
}

// Header values come from handlers; a line break in one would let it write headers of its own.
void check_header_text(std::string_view text) {
  // The explicit length of 3 keeps the NUL in the search set; a view made from the bare literal
  // would end before it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw std::invalid_argument(fmt::format("invalid character in header line '{}'",
                                            std::string(text.substr(0, 64))));
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  check_header_text(name);
  check_header_text(value);
  out.append(name).append(": ").append(value).append("\r\n");
}

// Decodes one UTF-8 sequence at `i` (the text is valid UTF-8) and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length, which is why the text must be valid. Bytes C3 A9 give
  // len 2 and (0x03 << 6) | 0x29 = 0xE9.
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

Target split_target(std::string_view target) {
  const util::UriParts parts = util::split_uri(target);
  Target out;
  out.query = std::string(parts.query.value_or(""));
  // The origin form ("/path?query") or the absolute form ("http://host/path"), whose scheme
  // and authority go. A scheme counts only in front of an authority: "a:b" is all path.
  std::string_view path = parts.path;
  // With "a:b?x" the part before the colon was taken as a scheme, so the path is cut again from
  // the whole target, giving "a:b".
  if (parts.scheme && !parts.authority) path = target.substr(0, target.find_first_of("?#"));
  // Parameters belong to the last segment only: "/tags/a;b" -> "/tags/a", "/a;b/c" stays.
  out.path = std::string(util::split_path_params(path).path);
  return out;
}

http::FormFields form_decode(std::string_view text) {
  http::FormFields fields;
  std::size_t count = 0;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    auto eq = piece.find('=');
    // Skipped pieces do not count towards the limit: "a=1&b=&c" yields only a. A piece with an
    // empty name, such as "=1", is kept.
    if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;  // no "=", or empty value
    if (++count > MAX_FIELDS) throw TooManyFields("Too many form fields");
    // Decoding comes after the split, so an encoded "&" or "=" inside a value stays data instead
    // of starting a new field.
    fields.add(util::percent_decode(piece.substr(0, eq), true),
               util::percent_decode(piece.substr(eq + 1), true));
  }
  return fields;
}

std::map<std::string, std::string> parse_cookies(std::string_view header) {
  std::map<std::string, std::string> cookies;
  std::size_t count = 0;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view piece = util::trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (++count > MAX_FIELDS) throw TooManyFields("Too many cookies");
    // The split is at the first "=", so "a=b=c" stores "b=c". Unlike form fields, empty values are
    // kept. A repeated name overwrites the earlier value, yet each occurrence counts towards the
    // limit.
    cookies[std::string(util::trim(piece.substr(0, eq)))] =
        std::string(util::trim(piece.substr(eq + 1)));
  }
  return cookies;
}

std::string sanitize_reason(std::string_view message) {
  const std::string text = util::utf8_sanitize(message);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    // The result is ISO-8859-1, one byte per code point: U+00E9 becomes the byte E9, and U+20AC
    // becomes "?". Controls must be tested first, since those from U+0080 to U+009F would
    // otherwise pass as plain bytes.
    if (is_control(cp)) out.push_back(' ');
    else if (cp > 0xFF) out.push_back('?');
    else out.push_back(static_cast<char>(cp));
  }
  return out;
}

std::string http_date(std::time_t when) {
  // HTTP dates need English names whatever the locale, hence fixed tables. They are indexed by
  // tm_wday (0 is Sunday) and tm_mon (0 is January).
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string serialize_response(const http::Response& response, std::string_view date) {
  std::string out = fmt::format("HTTP/1.0 {} {}\r\n", response.status, util::reason_phrase(response.status));
  append_header(out, "Server", SERVER_NAME);
  append_header(out, "Date", date);
  append_header(out, "Content-Type", response.content_type.empty()
                                         ? http::HTML_CONTENT_TYPE
                                         : std::string_view(response.content_type));
  append_header(out, "Referrer-Policy", "no-referrer");
  append_header(out, "X-Content-Type-Options", "nosniff");
  append_header(out, "X-Frame-Options", "DENY");
  append_header(out, "Content-Security-Policy",
                "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                "script-src 'self' 'unsafe-inline'; img-src 'self' data:");
  // Handler headers are added after the fixed ones and replace none of them. A bad name or value
  // throws here, so no partial response is returned.
  for (const auto& [name, value] : response.headers.entries()) append_header(out, name, value);
  out += "\r\n";
  out += response.body;  // no Content-Length: closing the connection ends the body
  return out;
}

std::string server_error_response(int status, std::string_view message, std::string_view date) {
  const std::string body = fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head><meta charset=\"utf-8\"><title>Error {0}</title></head>\n"
      "<body>\n"
      "<h1>Error {0}</h1>\n"
      "<p>{1}</p>\n"
      "<p>{2}</p>\n"
      "</body>\n"
      "</html>\n",
      status, util::esc(util::utf8_sanitize(message)), util::esc(explanation(status)));
  // The message is used twice with different treatment: escaped as UTF-8 HTML in the body, and
  // reduced to a single ISO-8859-1 line here.
  std::string out = fmt::format("HTTP/1.0 {} {}\r\n", status, sanitize_reason(message));
  append_header(out, "Server", SERVER_NAME);
  append_header(out, "Date", date);
  append_header(out, "Connection", "close");
  append_header(out, "Content-Type", http::HTML_CONTENT_TYPE);
  append_header(out, "Content-Length", std::to_string(body.size()));
  out += "\r\n";
  out += body;
  return out;
}

std::string quote_for_message(std::string_view raw) {
  const bool has_single = raw.find('\'') != std::string_view::npos;
  const bool has_double = raw.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has a single quote and no double one: it's becomes
  // "it's". With both present, single quotes enclose it and the inner ones get a backslash.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) {  // unprintable in ISO-8859-1
      out += fmt::format("\\x{:02x}", c);
    } else {
      // Each byte is read as one ISO-8859-1 character, so E9 becomes the two UTF-8 bytes C3 A9.
      out += util::latin1_to_utf8(std::string_view(&ch, 1));
    }
  }
  out.push_back(quote);
  return out;
}

std::string redact_log_message(std::string_view message) {
  static constexpr std::string_view marker = "/bookmark?";
  std::string out;
  out.reserve(message.size());
  std::size_t pos = 0;
  for (;;) {
    auto hit = message.find(marker, pos);
    if (hit == std::string_view::npos) break;
    std::size_t end = hit + marker.size();
    // The run extends to the next blank: "GET /bookmark?url=x HTTP/1.0" becomes "GET
    // /bookmark?[redacted] HTTP/1.0". A second marker inside the run is swallowed with it, and an
    // empty query is left alone.
    std::size_t run = end;
    while (run < message.size() && !util::is_blank(message[run])) ++run;
    out.append(message.substr(pos, end - pos));
    if (run > end) out += "[redacted]";
    pos = run;
  }
  out.append(message.substr(pos));
  return out;
}

std::string format_log_line(std::string_view message) {
  const std::string text = util::utf8_sanitize(redact_log_message(message));
  std::string out = "[Gateway] ";
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    // A line feed comes out as \x0a, so one message cannot spread over several log lines.
    if (is_control(cp)) out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    else out.append(text, start, i - start);
  }
  return out;
}

bool is_loopback_bind(std::string_view bind_host) {
  if (util::ascii_lower(bind_host) == "localhost") return true;
  const std::string host(bind_host);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  return false;
}

bool host_allowed(std::string_view bind_host, const std::optional<std::string>& host_header) {
  // The check applies only to a loopback bind and a header that is present. A foreign name that
  // resolves to this machine is then refused, because browsers send the name they were given.
  if (!host_header || !is_loopback_bind(bind_host)) return true;
  const std::string host = util::ascii_lower(util::trim(*host_header));
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (host == name) return true;
    // The size test demands at least one character after the colon: "localhost:8080" passes, while
    // "localhost:" and "localhost:80a" do not.
    if (host.size() > name.size() + 1 && host.starts_with(name) && host[name.size()] == ':' &&
        std::all_of(host.begin() + static_cast<std::ptrdiff_t>(name.size()) + 1, host.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

}  // namespace bracken::http
