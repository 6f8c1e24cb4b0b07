// Standard HTTP reason phrases, for the front end's status lines and for fetch failures whose
// response carried none (HTTP/2 has no reason phrase).
#pragma once

#include <string_view>

namespace bracken::util {

// The standard reason phrase of `status`, or "" for a code without one.
std::string_view reason_phrase(int status);

}  // namespace bracken::util
