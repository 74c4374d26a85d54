// local_ip() against the routes of the test's own network namespace.
#include <gtest/gtest.h>

#include "app/shell/utility_commands/utility_commands.h"
#include "testing/gateways/router_netns.h"

namespace quillory::utility_commands {
namespace {

namespace gw = quillory_testing::gateways;

// Each test runs in a network namespace of its own, so a route added here
// is seen by this test alone.
TEST(LocalIp, EmptyWithoutARouteThenTheRoutedAddress) {
  EXPECT_EQ(local_ip(), "");
  auto lan = gw::add_veth_lan("qlan9", "10.88.0.5/24", "10.88.0.1");
  ASSERT_TRUE(lan) << lan.error();
  EXPECT_EQ(local_ip(), "10.88.0.5");
}

TEST(LocalIp, TheLocalNetworksAddressWithoutADefaultRoute) {
  auto lan = gw::add_veth_lan("qlan8", "10.88.1.7/24", "");
  ASSERT_TRUE(lan) << lan.error();
  EXPECT_EQ(local_ip(), "10.88.1.7");
}

}  // namespace
}  // namespace quillory::utility_commands
