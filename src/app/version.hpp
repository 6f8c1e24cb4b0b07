// The program's version: the newest git tag, else a VERSION file beside the program, else 0.0.0.
#pragma once

#include <string>

namespace bracken::app {

std::string get_version();

}  // namespace bracken::app
