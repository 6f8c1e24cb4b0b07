#include "util/console.hpp"

#include "util/thread_annotations.hpp"

#include <cstdio>
#include <string>

namespace bracken::util {

void say(std::string_view line) {
  static Mutex console_lock;  // held while a line goes to stdout: one thread's line at a time
  std::string text(line);
  text.push_back('\n');
  MutexLock lock(console_lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace bracken::util
