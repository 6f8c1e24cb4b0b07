/*
 * Drives the program under test over HTTP while holding one piece of state, the last CSRF token in
 * `token_`. Each request sends that token as a cookie and then passes its reply to
 * remember_cookie(), so a token the program replaces is used from the next request on. Posts carry
 * the token twice, as cookie and as form field, and fetch one first when none is known. Job pages
 * go through follow() and get_settled(), which reload until the Refresh header is gone.
 */
#include "support/browser.hpp"

#include "support/http_client.hpp"

#include <thread>

namespace bracken::testing {

std::string url_encode(const std::string& value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // `unsigned char` keeps bytes above 127 positive, so `c >> 4` stays an index from 0 to 15: the
  // byte 0xC3 becomes "%C3".
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(const Form& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Testing `out` is enough to spot the first field, since even an empty field adds its "=".
    if (!out.empty()) out.push_back('&');
    out += url_encode(name) + "=" + url_encode(value);
  }
  return out;
}

void Browser::remember_cookie(const HttpReply& reply) {
  const std::string cookie = reply.header("Set-Cookie");
  if (cookie.rfind("_csrf=", 0) != 0) return;
  // "_csrf=abc; Path=/" has its ';' at 9, so 9 - 6 = 3 characters are taken: "abc". Without a ';'
  // the count is huge and substr() stops at the end of the string.
  token_ = cookie.substr(6, cookie.find(';') - 6);
}

std::string Browser::cookie_header() const { return token_.empty() ? "" : "_csrf=" + token_; }

HttpReply Browser::get(const std::string& target) {
  HttpReply reply = http_get(port_, target, cookie_header());
  remember_cookie(reply);
  return reply;
}

const std::string& Browser::token() {
  // The page itself does not matter, only the cookie its reply may set; if none comes, the token
  // stays empty.
  if (token_.empty()) get("/nowhere");
  return token_;
}

HttpReply Browser::post(const std::string& target, const Form& fields) {
  Form with_token = fields;
  // token() may fetch a page and change `token_`, so it runs before cookie_header(); field and
  // cookie then agree.
  with_token.emplace_back("_csrf", token());
  HttpReply reply = http_post(port_, target, form_encode(with_token), cookie_header());
  remember_cookie(reply);
  return reply;
}

HttpReply Browser::post_file(const std::string& target, const Form& fields, const std::string& file_field,
                             const std::string& filename, const std::string& bytes) {
  // No field value or file content may contain this string, or the body would be split in the
  // wrong place.
  const std::string boundary = "----BrackenTestBoundary7MA4YWxkTrZu0gW";
  std::string body;
  Form with_token = fields;
  with_token.emplace_back("_csrf", token());
  for (const auto& [name, value] : with_token)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" + filename +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
  const std::string request = "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nCookie: " + cookie_header() +
                              "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  HttpReply reply = send_raw(port_, request);
  remember_cookie(reply);
  return reply;
}

HttpReply Browser::follow(HttpReply reply, std::chrono::seconds limit) {
  // Anything but a redirect, such as an error page, goes back to the caller as it came.
  if (reply.status != 302 || reply.header("Location").empty()) return reply;
  return get_settled(reply.header("Location"), limit);
}

HttpReply Browser::get_settled(const std::string& target, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HttpReply reply = get(target);
  // The limit is checked between fetches only: the page is fetched at least once, and a slow
  // request can overrun the deadline.
  while (!reply.header("Refresh").empty() && std::chrono::steady_clock::now() < deadline) {
    // Quicker than the page asks: the tests wait for the job, not for the page's pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reply = get(target);
  }
  return reply;
}

HttpReply Browser::download_archive(std::chrono::seconds limit) {
  const HttpReply page = follow(get("/export/archive"), limit);
  const auto start = page.body.find("/archive/download/");
  if (start == std::string::npos) return page;
  // The link ends at the next double quote, which closes the attribute it stands in.
  return get(page.body.substr(start, page.body.find('"', start) - start));
}

}  // namespace bracken::testing
