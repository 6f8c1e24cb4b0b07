// Shared by the page handlers' unit tests: a temporary HOME with a fresh database, and a CSRF
// token on this thread (as dispatch_request gives it) so forms carry their hidden field.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/store.hpp"
#include "web/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace bracken::testing {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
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
