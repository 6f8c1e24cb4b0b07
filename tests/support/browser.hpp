// A browser stand-in for end-to-end tests: keeps the CSRF cookie the program sets, sends it
// back, and puts the matching hidden `_csrf` field into every form it posts.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.hpp"

namespace bracken::testing {

using Form = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, the way browsers write it ("+" for blanks).
std::string form_encode(const Form& fields);
// Percent-encodes one query or form value.
std::string url_encode(const std::string& value);

class Browser {
 public:
  explicit Browser(int port) : port_(port) {}

  HttpReply get(const std::string& target);
  // Posts `fields` with the current token added as `_csrf` (fetching a page first when no
  // token is known yet).
  HttpReply post(const std::string& target, const Form& fields);

  // Posts a multipart/form-data form, as a browser sends a form with a file field: `fields`
  // and the token as text parts, then the file under `file_field`.
  HttpReply post_file(const std::string& target, const Form& fields, const std::string& file_field,
                      const std::string& filename, const std::string& bytes);

  // Follows a job as a browser does: a redirect to its page, then the page's Refresh header
  // until a page comes without one (or `limit` has passed; that last page is returned).
  HttpReply follow(HttpReply reply, std::chrono::seconds limit = std::chrono::seconds(120));
  // Gets a page, again and again while it carries a Refresh header (a job's page).
  HttpReply get_settled(const std::string& target, std::chrono::seconds limit = std::chrono::seconds(120));
  // Takes the archive as a user does: "export archive", its job page followed to its end, then
  // the download that page offers. The last reply (the job page when it offers none).
  HttpReply download_archive(std::chrono::seconds limit = std::chrono::seconds(120));

  const std::string& token();
  int port() const { return port_; }

 private:
  void remember_cookie(const HttpReply& reply);
  std::string cookie_header() const;

  int port_;
  std::string token_;
};

}  // namespace bracken::testing
