// Matchers shared by the tests that check page text, so that a failure shows the text.
#pragma once

#include <gmock/gmock.h>

#include <string>

namespace bracken::testing {

// Matches a text that holds `part` when `present` is true and one that does not otherwise:
// for tables of cases where a piece of the page comes and goes.
inline ::testing::Matcher<const std::string&> HasSubstrIf(bool present, const std::string& part) {
  if (present) return ::testing::HasSubstr(part);
  return ::testing::Not(::testing::HasSubstr(part));
}

}  // namespace bracken::testing
