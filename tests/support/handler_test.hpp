// Shared by the page handlers' unit tests: a temporary HOME with a fresh database, and a CSRF
// token on this thread (as dispatch_request gives it) so forms carry their hidden field.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "store/store.hpp"
#include "web/dispatch.hpp"
#include "web/search.hpp"
#include "support/temp_dir.hpp"

namespace bracken::testing {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The titles the search page shows for query `q`: the text of every link out to a page's own
// address, its own pages' and friends' alike (a page's links shown under it count too).
inline std::set<std::string> titles_found(const std::string& q) {
  const std::string html = web::handle_search({{"q", q}}).body;
  const std::string marker = R"(rel="noreferrer noopener">)";
  std::set<std::string> titles;
  for (std::size_t at = 0; (at = html.find(marker, at)) != std::string::npos;) {
    at += marker.size();
    titles.insert(html.substr(at, html.find("</a>", at) - at));
  }
  return titles;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::init_db();
    http::Request r;
    r.path = "/nowhere";
    web::dispatch_request(r);
  }

 private:
  ScopedHome home_;
};

}  // namespace bracken::testing
