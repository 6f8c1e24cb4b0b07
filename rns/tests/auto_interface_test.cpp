/*
 * Runs two AutoInterface instances in separate processes and network namespaces, joined only by a
 * veth pair, and checks that each receives the other's packets. The fixture builds the network,
 * run_side forks one child per side, and wait_exit reads the exit code through which the child
 * reports. Without root the test is skipped.
 */
#include "interfaces/auto.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using namespace rns;
using namespace std::chrono_literals;

namespace {

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Two network namespaces joined by a veth pair, removed again in teardown.
class AutoInterfaceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    // The pid keeps concurrent runs apart. Device names may have 15 characters at most; "rnsva"
    // and a seven-digit pid make 12.
    const std::string id = std::to_string(::getpid());
    ns_a_ = "rnsauto-a-" + id;
    ns_b_ = "rnsauto-b-" + id;
    ASSERT_EQ(sh("ip netns add " + ns_a_), 0);
    ASSERT_EQ(sh("ip netns add " + ns_b_), 0);
    ASSERT_EQ(sh("ip link add rnsva" + id + " netns " + ns_a_ + " type veth peer name rnsvb" + id + " netns " + ns_b_), 0);
    dev_a_ = "rnsva" + id;
    dev_b_ = "rnsvb" + id;
    for (const auto& [ns, dev] : {std::pair{ns_a_, dev_a_}, std::pair{ns_b_, dev_b_}}) {
      ASSERT_EQ(sh("ip netns exec " + ns + " ip link set " + dev + " up"), 0);
    }
    // Wait until both link-local addresses have finished duplicate address detection.
    for (int i = 0; i < 100; ++i) {
      // A non-zero status means grep found no tentative address. That also holds before an address
      // exists, hence the check for fe80.
      if (sh("ip netns exec " + ns_a_ + " ip -6 addr show dev " + dev_a_ + " scope link | grep -q tentative") != 0 &&
          sh("ip netns exec " + ns_b_ + " ip -6 addr show dev " + dev_b_ + " scope link | grep -q tentative") != 0 &&
          sh("ip netns exec " + ns_a_ + " ip -6 addr show dev " + dev_a_ + " scope link | grep -q fe80") == 0) {
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "link-local addresses did not come up";
  }
  void TearDown() override {
    // Teardown also follows a skipped or failed SetUp; an empty name means that namespace was
    // never attempted.
    if (!ns_a_.empty()) sh("ip netns del " + ns_a_);
    if (!ns_b_.empty()) sh("ip netns del " + ns_b_);
  }

  // Runs one side in its own process inside the namespace: exits 0 once it has received a packet
  // from its peer (and kept sending its own), 1 on time-out, 2 on setup failure.
  pid_t run_side(const std::string& ns, const std::string& dev, std::uint8_t tag) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread, so it must come before the interface exists. _exit
    // skips the exit handlers inherited from the test process.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(2);
    int result = 1;
    {
      AutoSettings s;
      s.common.name = "Auto " + dev;
      s.group_id = "bracken-test";
      s.devices = {dev};
      AutoInterface iface(s);
      std::atomic<bool> got{false};
      const std::uint8_t want = tag == 1 ? 2 : 1;
      // Side 1 waits for forty bytes of 2, and side 2 for forty of 1. The packet must arrive
      // through a child interface of this one.
      iface.set_handlers({[&](const Bytes& p, Interface& from) {
                            if (p == Bytes(40, want) && from.parent() == &iface) got = true;
                          },
                          nullptr, nullptr});
      iface.start();
      if (iface.adopted_devices() != std::vector<std::string>{dev}) ::_exit(2);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      int sent_after_got = 0;
      // Ten more sends, about two seconds, give a peer that came up later the chance to hear this
      // side.
      while (std::chrono::steady_clock::now() < deadline && sent_after_got < 10) {
        iface.send(Bytes(40, tag));
        if (got) ++sent_after_got;
        std::this_thread::sleep_for(200ms);
      }
      if (got) result = 0;
      iface.stop();
    }
    ::_exit(result);
  }

  std::string ns_a_, ns_b_, dev_a_, dev_b_;
};

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so a crash cannot pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(AutoInterfaceNetns, PeersFindEachOtherAndExchangePackets) {
  // Both sides must be running before either is waited for, as each needs the other to succeed.
  pid_t a = run_side(ns_a_, dev_a_, 1);
  pid_t b = run_side(ns_b_, dev_b_, 2);
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(b), 0);
}
