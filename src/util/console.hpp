// Console output: start-up lines, background messages and the access log, one whole line at a
// time (threads never interleave inside a line) and flushed at once, since the console may be
// a pipe read as the program runs.
#pragma once

#include <string_view>

namespace bracken::util {

void say(std::string_view line);

}  // namespace bracken::util
