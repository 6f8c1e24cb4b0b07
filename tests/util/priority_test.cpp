// Lowering a background thread's priority: by BACKGROUND_NICENESS, never past the lowest, and
// for that thread alone.
#include "util/priority.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace bracken::util {
namespace {

int own_niceness() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(Priority, LowersTheCallingThreadOnly) {
  struct Case {
    int start, expected;
  };
  const Case cases[] = {{0, BACKGROUND_NICENESS}, {5, 5 + BACKGROUND_NICENESS}, {15, 19}, {19, 19}};
  const int caller = own_niceness();
  for (const auto& c : cases) {
    int after = -100;
    std::thread([&] {
      ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), c.start), 0);
      lower_this_threads_priority();
      after = own_niceness();
    }).join();
    EXPECT_EQ(after, c.expected) << "starting at " << c.start;
  }
  EXPECT_EQ(own_niceness(), caller);
}

// The mark belongs to the thread that lowered itself: neither its starter nor a thread started
// later carries it.
TEST(Priority, MarksTheLoweredThreadAsBackground) {
  bool before = true, after = false;
  std::thread([&] {
    before = this_thread_is_background();
    lower_this_threads_priority();
    after = this_thread_is_background();
  }).join();
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  EXPECT_FALSE(this_thread_is_background());
  std::thread([&] { before = this_thread_is_background(); }).join();
  EXPECT_FALSE(before);
}

}  // namespace
}  // namespace bracken::util
