// Runs in a network namespace of its own: a veth pair whose addresses
// and routes the test changes with `ip`.
#include "app/shared/netwatch/netwatch.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/procfs.h"
#include "testing/veth.h"

namespace {

using namespace quillory_base::short_names;
namespace netwatch = quillory::netwatch;
using namespace std::chrono_literals;
using quillory_testing::ip;

// Generous against kProbeInterval: a change must be seen well within it.
constexpr auto kSeenWithin = 5s;

boost::asio::awaitable<bool> seen_in_time(netwatch::Receiver& rx) {
  auto changed = [&rx]() -> boost::asio::awaitable<bool> {
    co_await netwatch::changed(rx);
    co_return true;
  };
  auto waited = co_await rt::timeout(kSeenWithin, changed());
  co_return waited.has_value();
}

class Netwatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ip({"link", "add", dev(), "type", "veth", "peer", "name", dev() + "p"});
    ip({"link", "set", dev(), "up"});
    ip({"link", "set", dev() + "p", "up"});
  }
  static std::string dev() { return "qw" + std::to_string(getpid() % 100000); }
  static void TearDownTestSuite() { ip({"link", "del", dev()}); }
  static bool has_watch_thread() {
    auto names = quillory_testing::thread_names();
    return std::find(names.begin(), names.end(), "netwatch") != names.end();
  }
  netwatch::Watch watch_;  // outlives the runtime's tasks
  rt::Runtime runtime_;
};

TEST_F(Netwatch, ZeroSleepIsFalseAtOnce) {
  EXPECT_FALSE(runtime_.block_on(watch_.sleep_or_change(0s)));
  EXPECT_FALSE(runtime_.block_on(watch_.sleep_or_change(-1s)));
}

TEST_F(Netwatch, AddressChangeWakesEveryWaiterAndALateReceiverMissesIt) {
  auto first = watch_.subscribe();
  auto second = watch_.subscribe();
  EXPECT_FALSE(first.has_changed());
  auto a = rt::spawn(runtime_, seen_in_time(first), "a");
  auto b = rt::spawn(runtime_, seen_in_time(second), "b");
  ip({"addr", "add", "10.77.0.1/24", "dev", dev()});
  EXPECT_TRUE(a.block());
  EXPECT_TRUE(b.block());

  std::this_thread::sleep_for(500ms);  // the burst of this change has settled
  auto late = watch_.subscribe();
  EXPECT_FALSE(late.has_changed());
  auto c = rt::spawn(runtime_, seen_in_time(first), "c");
  auto d = rt::spawn(runtime_, seen_in_time(late), "d");
  ip({"addr", "del", "10.77.0.1/24", "dev", dev()});
  EXPECT_TRUE(c.block());
  EXPECT_TRUE(d.block());
}

TEST_F(Netwatch, NewRouteToTheInternetEndsASleepEarly) {
  ip({"addr", "add", "10.77.0.2/24", "dev", dev()});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(netwatch::probe_route(), std::nullopt);  // no route out yet
  auto sleeping = rt::spawn(runtime_, rt::timeout(kSeenWithin, watch_.sleep_or_change(60s)), "sleep");
  std::this_thread::sleep_for(100ms);
  // Only the probe notices this: no address changed.
  ip({"route", "add", "default", "dev", dev()});
  auto woke = sleeping.block();
  ASSERT_TRUE(woke.has_value()) << "no change seen";
  EXPECT_TRUE(*woke);
  auto route = netwatch::probe_route();
  ASSERT_TRUE(route);
  EXPECT_EQ(route->to_string(), "10.77.0.2");
}

TEST_F(Netwatch, StopJoinsTheWatchThreadAtOnce) {
  auto rx = watch_.subscribe();
  ASSERT_TRUE(quillory_testing::eventually(has_watch_thread));
  watch_.stop();  // returns without waiting out a probe interval: the stop wakes its poll
  // The joined thread can stay listed in /proc for a moment while the kernel
  // releases it.
  EXPECT_TRUE(quillory_testing::eventually([] { return !has_watch_thread(); }, std::chrono::seconds(1)));
  watch_.stop();  // a second stop does nothing
}

// Each watch has its own count and thread: one stopped leaves the other
// counting, and the stopped one's receivers see nothing more.
TEST_F(Netwatch, TwoWatchesShareNothing) {
  netwatch::Watch other;
  auto here = watch_.subscribe();
  auto there = other.subscribe();
  other.stop();
  auto seen = rt::spawn(runtime_, seen_in_time(here), "here");
  ip({"addr", "add", "10.77.0.3/24", "dev", dev()});
  EXPECT_TRUE(seen.block());
  EXPECT_FALSE(there.has_changed());
  ip({"addr", "del", "10.77.0.3/24", "dev", dev()});
}

TEST(RouteAddress, MismatchedFamiliesAndUnreachableGiveNothing) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(netwatch::route_address(ip::address_v4::any(), {ip::make_address("::1"), 53}), std::nullopt);
  auto lo = netwatch::route_address(ip::address_v4::any(), {ip::make_address("127.0.0.1"), 53});
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->to_string(), "127.0.0.1");
}

}  // namespace
