// Against a real router: Debian's miniupnpd on nftables in a namespace of its
// own, this test program's namespace being its LAN host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/portmap/portmap.h"
#include "core/portmap/test_support.h"
#include "core/portmap/upnp.h"
#include "testing/gateways/router_netns.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace portmap = quillory_core::portmap;
namespace upnp = quillory_core::portmap::upnp;
using namespace quillory_base::short_names;
using portmap::test_support::eventually;
using portmap::test_support::FakeNode;
using quillory_testing::gateways::MiniupnpdRouter;

namespace {

class Miniupnpd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = MiniupnpdRouter::start(dir_.path().string());
    QUILLORY_REQUIRE(r || r.error() != MiniupnpdRouter::kNotInstalled, r.error());
    ASSERT_TRUE(r) << r.error();
    router_ = std::move(*r);
  }
  bool rules_name(std::uint16_t port) {
    auto rules = router_->nat_rules();
    EXPECT_TRUE(rules) << rules.error();
    return rules && rules->find(fmt::format("192.168.77.2:{}", port)) != std::string::npos;
  }
  quillory_testing::TempDir dir_;
  std::unique_ptr<MiniupnpdRouter> router_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

}  // namespace

TEST_F(Miniupnpd, TaskMapsRenewsAtHalfLifetimeAndDeletesOnStop) {
  constexpr std::uint16_t kPort = 40000;
  rt::ManualClock clock;
  auto node = std::make_shared<FakeNode>(kPort, MiniupnpdRouter::kHostLan);
  auto map = portmap::PortMap::spawn(runtime_, node, clock);
  ASSERT_TRUE(eventually([&] { return map.status().has_value(); })) << router_->daemon_log();
  const auto status = *map.status();
  EXPECT_EQ(status.method, portmap::Method::Pcp);
  EXPECT_EQ(status.external.to_string(), fmt::format("{}:{}", MiniupnpdRouter::kWan, kPort));
  EXPECT_TRUE(rules_name(kPort));
  EXPECT_EQ(node->candidate_calls(), 1);

  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(std::chrono::seconds(3600));
  ASSERT_TRUE(eventually([&] { return node->candidate_calls() == 2; })) << router_->daemon_log();
  EXPECT_EQ(map.status(), status);
  EXPECT_TRUE(rules_name(kPort));

  runtime_.block_on(std::move(map).stop());
  EXPECT_FALSE(rules_name(kPort)) << router_->nat_rules().value_or("");
  EXPECT_EQ(node->candidate(), std::nullopt);
}

TEST_F(Miniupnpd, UpnpSearchMapRenewAndDelete) {
  constexpr std::uint16_t kPort = 40001;
  // The search listens for a window of real time, in which the router answers
  // after a random delay of up to a second: on a loaded machine its answers
  // may come too late, so a search nobody answered is made again.
  constexpr int kSearches = 5;
  // The exchanges after it run on a clock that never moves: on a loaded
  // machine they take what they take, with no time limit to miss.
  rt::ManualClock clock;
  auto lan = boost::asio::ip::make_address_v4(MiniupnpdRouter::kHostLan);
  auto mapped = runtime_.block_on(upnp::map(rt::system_clock(), portmap::Targets::standard().ssdp, lan, kPort));
  for (int search = 1; search < kSearches && !mapped && mapped.error().kind == upnp::UpnpError::Kind::NoRouter; ++search)
    mapped = runtime_.block_on(upnp::map(rt::system_clock(), portmap::Targets::standard().ssdp, lan, kPort));
  ASSERT_TRUE(mapped) << mapped.error().to_string() << "\n" << router_->daemon_log();
  EXPECT_EQ(mapped->control.url.host.to_string(), MiniupnpdRouter::kRouterLan);
  EXPECT_EQ(mapped->external.to_string(), fmt::format("{}:{}", MiniupnpdRouter::kWan, kPort));
  EXPECT_EQ(mapped->lease, upnp::kLease);
  EXPECT_TRUE(rules_name(kPort));

  auto renewed = runtime_.block_on(upnp::map_on(clock, mapped->control, {lan, kPort}, kPort, upnp::kLease));
  ASSERT_TRUE(renewed) << renewed.error().to_string();
  EXPECT_EQ(renewed->external, mapped->external);

  auto deleted = runtime_.block_on(upnp::delete_mapping(clock, mapped->control, kPort));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_FALSE(rules_name(kPort));
}
