/*
 * Keeps a per-thread background flag and lowers the calling thread's priority.
 */
#include "util/priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace bracken::util {
namespace {

thread_local bool background = false;

}  // namespace

void lower_this_threads_priority() {
  background = true;
  const auto self = static_cast<id_t>(::gettid());
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure apart.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, self, std::min(now + BACKGROUND_NICENESS, 19));
}

bool this_thread_is_background() { return background; }

}  // namespace bracken::util
