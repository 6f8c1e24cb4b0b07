#include "http/request_reader.hpp"

#include <fmt/format.h>

#include "http/http.hpp"
#include "http/multipart.hpp"
#include "util/http_status.hpp"
#include "util/text.hpp"

namespace bracken::http {

namespace {

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && util::is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !util::is_blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.size() <= 10 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

RequestReader::RequestReader(std::string bind_host, int port) : bind_host_(std::move(bind_host)), port_(port) {}

char* RequestReader::prepare(std::size_t want) {
  prepared_ = in_.size();
  in_.resize(prepared_ + want);
  return in_.data() + prepared_;
}

void RequestReader::commit(std::size_t n) { in_.resize(prepared_ + n); }

void RequestReader::append(std::string_view bytes) { in_.append(bytes); }

void RequestReader::end_of_input() { eof_ = true; }

std::size_t RequestReader::body_missing() const {
  if (phase_ != Phase::Body) return 0;
  const std::size_t have = in_.size() - pos_;
  return body_length_ > have ? body_length_ - have : 0;
}

// Takes the next line, its "\n" included, of at most MAX_LINE_LENGTH bytes from the input.
// Closed: the client ended its side before a line end; `line` holds what came (maybe nothing).
RequestReader::LineStatus RequestReader::take_line(std::string& line) {
  const auto nl = in_.find('\n', scan_);
  if (nl != std::string::npos) {
    if (nl + 1 - pos_ > MAX_LINE_LENGTH) return LineStatus::TooLong;
    line.assign(in_, pos_, nl + 1 - pos_);
    pos_ = scan_ = nl + 1;
    return LineStatus::Line;
  }
  if (in_.size() - pos_ >= MAX_LINE_LENGTH) return LineStatus::TooLong;
  scan_ = in_.size();
  if (!eof_) return LineStatus::NeedMore;
  line.assign(in_, pos_);
  pos_ = scan_ = in_.size();
  return LineStatus::Closed;
}

std::optional<std::string> RequestReader::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (n == name) return v;
  return std::nullopt;
}

void RequestReader::fail(int status, std::string message) {
  failure_ = {status, std::move(message)};
  state_ = State::Failed;
  phase_ = Phase::Done;
}

RequestReader::State RequestReader::parse() {
  while (state_ == State::Reading) {
    std::string line;
    if (phase_ == Phase::RequestLine) {
      const LineStatus status = take_line(line);
      if (status == LineStatus::NeedMore) break;
      if (status == LineStatus::TooLong) fail(414, std::string(util::reason_phrase(414)));
      else if (status == LineStatus::Closed) state_ = State::Closed;  // nothing, or no whole line
      else request_line_complete(line);
    } else if (phase_ == Phase::Headers) {
      const LineStatus status = take_line(line);
      if (status == LineStatus::NeedMore) break;
      if (status == LineStatus::TooLong) {
        fail(431, "Line too long");
        break;
      }
      if (line == "\r\n" || line == "\n") {
        head_complete();
        continue;
      }
      if (status == LineStatus::Line && ++header_lines_ > MAX_HEADERS) {
        fail(431, "Too many headers");
        break;
      }
      const std::string text = util::latin1_to_utf8(strip_line_end(line));
      if (text.empty() && status == LineStatus::Closed) {
        head_complete();  // the client ended the headers by closing
        continue;
      }
      // Each header is one line "name: value". A folded line (one that begins with a blank)
      // would let a request grow one value line by line past every line limit, and a line
      // the reader cannot split, or a name with a blank before its colon, may be read
      // differently by a proxy in front: all three are refused rather than guessed at.
      if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        fail(400, "Folded header line");
        break;
      }
      const auto colon = text.find(':');
      if (colon == std::string::npos) {
        fail(400, "Header line without colon");
        break;
      }
      const std::string_view name = std::string_view(text).substr(0, colon);
      if (name.find_first_of(" \t") != std::string_view::npos) {
        fail(400, "Blank in header name");
        break;
      }
      headers_.emplace_back(util::ascii_lower(name), std::string(util::trim(text.substr(colon + 1))));
      if (status == LineStatus::Closed) head_complete();  // the client ended the headers by closing
    } else if (phase_ == Phase::Body) {
      if (in_.size() - pos_ >= body_length_ || eof_) body_complete();
      else break;
    } else {
      break;
    }
  }
  if (state_ == State::Reading && pos_ > 0) {  // drop what was taken
    in_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  return state_;
}

void RequestReader::request_line_complete(const std::string& line) {
  const std::string raw = strip_line_end(line);
  requestline_ = util::latin1_to_utf8(raw);
  const auto words = split_words(raw);
  if (words.empty()) {
    state_ = State::Closed;
    return;
  }
  if (words.size() >= 3) {
    // "HTTP/" and two runs of digits joined by one ".".
    const std::string_view version = words.back();
    const std::string_view number = version.starts_with("HTTP/") ? version.substr(5) : std::string_view();
    const auto dot = number.find('.');
    const std::string_view major = number.substr(0, dot);
    const std::string_view minor = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
    if (!is_digits(major) || !is_digits(minor))
      return fail(400, "Bad request version (" + quote_for_message(version) + ")");
    if (std::stoll(std::string(major)) >= 2)  // at most 10 digits: fits
      return fail(505, "Invalid HTTP version (" + std::string(number) + ")");
  }
  if (words.size() != 3) return fail(400, "Bad request syntax (" + quote_for_message(raw) + ")");
  method_ = std::string(words[0]);
  target_ = util::latin1_to_utf8(words[1]);
  phase_ = Phase::Headers;
}

void RequestReader::head_complete() {
  if (method_ != "GET" && method_ != "POST")
    return fail(501, "Unsupported method (" + quote_for_message(method_) + ")");
  const std::optional<std::string> host = header("host");
  if (!host_allowed(bind_host_, host)) return fail(403, "Forbidden: Host header not allowed");

  request_.method = method_;
  Target parts = split_target(target_);
  request_.path = std::move(parts.path);
  try {
    request_.query = form_decode(parts.query);
    if (auto cookie = header("cookie")) request_.cookies = parse_cookies(*cookie);
  } catch (const TooManyFields& e) {
    return fail(413, e.what());
  }
  request_.gateway_host = host ? *host : fmt::format("localhost:{}", port_);
  if (method_ != "POST") {
    state_ = State::Complete;
    phase_ = Phase::Done;
    return;
  }

  const std::optional<long long> length = util::parse_integer(header("content-length").value_or("0"));
  if (!length || *length < 0) return fail(400, "Invalid Content-Length");
  // A form with a file (multipart) may be larger than a form of fields: it carries a whole
  // collection to import.
  boundary_ = multipart_boundary(header("content-type").value_or(""));
  const std::size_t cap = boundary_ ? MAX_UPLOAD_SIZE : MAX_BODY_SIZE;
  if (static_cast<unsigned long long>(*length) > cap) return fail(413, "Request body too large");
  // Two lengths that disagree leave the end of the body to whoever reads it: refused. Repeats
  // of the same length are harmless. (Checked under the cap, so that a saturated huge value
  // never passes for an equal one.)
  for (const auto& [name, value] : headers_) {
    if (name != "content-length") continue;
    const std::optional<long long> other = util::parse_integer(value);
    if (!other) return fail(400, "Invalid Content-Length");
    if (*other != *length) return fail(400, "Conflicting Content-Length");
  }
  body_length_ = static_cast<std::size_t>(*length);
  phase_ = Phase::Body;
}

void RequestReader::body_complete() {
  const std::string body = in_.substr(pos_, body_length_);
  unread_input_ = in_.size() - pos_ > body_length_;
  in_.clear();
  in_.shrink_to_fit();
  pos_ = scan_ = 0;
  phase_ = Phase::Done;
  try {
    if (boundary_) {
      // Files keep their bytes as sent (their character set is the importer's to find out).
      MultipartForm form = decode_multipart(body, *boundary_);
      request_.body = std::move(form.fields);
      request_.files = std::move(form.files);
    } else {
      request_.body = form_decode(util::utf8_sanitize(body));
    }
  } catch (const TooManyFields& e) {
    return fail(413, e.what());
  } catch (const MalformedMultipart& e) {
    return fail(400, e.what());
  }
  state_ = State::Complete;
}

}  // namespace bracken::http
