#include "util/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace bracken::util {

void say(std::string_view line) {
  static std::mutex console_lock;  // guards stdout between threads
  std::string text(line);
  text.push_back('\n');
  std::lock_guard lock(console_lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace bracken::util
