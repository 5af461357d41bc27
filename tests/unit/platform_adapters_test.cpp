// Private-address filter, and the adapter list and route probe inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace {

using zelk::platform::is_private_ipv4;

std::uint32_t host_order(const char* dotted) {
  in_addr addr{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &addr), 1) << dotted;
  return ntohl(addr.s_addr);
}

TEST(PrivateIpv4, RangesAndTheirEdges) {
  struct row {
    const char* address;
    bool is_private;
  };
  const row rows[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true},  {"9.255.255.255", false},  {"11.0.0.0", false},
      {"172.15.255.255", false}, {"172.16.0.0", true},      {"172.16.0.1", true},      {"172.31.255.254", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},     {"192.168.0.0", true},     {"192.168.1.5", true},
      {"192.168.255.255", true}, {"192.167.255.255", false}, {"192.169.0.0", false},   {"169.254.1.1", false},
      {"127.0.0.1", false},      {"0.0.0.0", false},        {"8.8.8.8", false},        {"255.255.255.255", false},
      {"100.64.0.1", false},     {"224.0.0.251", false},
  };
  for (const row& r : rows) EXPECT_EQ(is_private_ipv4(host_order(r.address)), r.is_private) << r.address;
}

// Runs `body` on a thread that moved into a fresh network namespace, configured by shell commands that run
// inside it (a child process inherits the calling thread's namespace). Root only; the namespace ends with it.
template <class F>
void in_own_namespace(const std::string& setup, F body) {
  std::thread worker([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET)";
    ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
    body();
  });
  worker.join();
}

class OwnNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  }
};

TEST_F(OwnNamespace, ListsOnlyPrivateIpv4InSystemOrderAndProbesTheRoute) {
  const std::string setup =
      "ip link set lo up && ip link add zta index 20 type veth peer name ztb index 10 && "
      "ip addr add 10.1.2.3/24 dev zta && ip addr add 172.32.0.1/24 dev zta && "
      "ip addr add 192.168.5.6/24 dev zta && ip addr add 169.254.7.7/16 dev zta && "
      "ip addr add 8.8.4.4/32 dev zta && ip addr add 172.20.0.9/16 dev ztb && "
      "ip link set zta up && ip link set ztb up && ip route add default via 10.1.2.1 dev zta";
  in_own_namespace(setup, [] {
    auto adapters = zelk::platform::list_private_ipv4_adapters();
    ASSERT_TRUE(adapters.ok()) << adapters.error_text();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : *adapters) got.emplace_back(a.name, a.ip);
    // The system lists by interface index (ztb's is lower), each interface's addresses as they were added.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"ztb", "172.20.0.9"}, {"zta", "10.1.2.3"}, {"zta", "192.168.5.6"}};
    EXPECT_EQ(got, want);

    auto local = zelk::platform::detect_local_ip();
    ASSERT_TRUE(local.ok()) << local.error_text();
    EXPECT_EQ(*local, "10.1.2.3");
  });
}

TEST_F(OwnNamespace, WithoutARouteTheProbeAnswersTheSystemText) {
  in_own_namespace("ip link set lo up", [] {
    auto adapters = zelk::platform::list_private_ipv4_adapters();
    ASSERT_TRUE(adapters.ok()) << adapters.error_text();
    EXPECT_TRUE(adapters->empty());
    auto local = zelk::platform::detect_local_ip();
    ASSERT_FALSE(local.ok());
    EXPECT_EQ(local.error_text(), "Network is unreachable");
  });
}

}  // namespace
