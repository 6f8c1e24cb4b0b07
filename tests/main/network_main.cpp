// The entry point of the test programs whose tests fetch from fixture web sites (end-to-end,
// page fetching, link health, subscriptions). The sites live at documentation-range addresses,
// which exist only inside a network namespace of this process.
// The namespace belongs to the calling thread and is inherited only by threads and children
// started afterwards (fixture sites, the bracken program), so it is entered before anything
// else runs. Loopback is up inside it, so tests that only talk to the program are unaffected;
// tests that need a fixture site skip when it could not be made (not root).
#include <gtest/gtest.h>

#include "support/fixture_site.hpp"

int main(int argc, char** argv) {
  bracken::testing::enter_test_network();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
