// The port-mapping task on a manual clock against scripted routers: what it
// publishes, when it renews and retries, how it stops and what dropping the
// handle leaves behind.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/portmap/portmap.h"
#include "core/portmap/test_support.h"
#include "testing/gateways/gateways.h"

namespace portmap = quillory_core::portmap;
namespace gw = quillory_testing::gateways;
using namespace quillory_base::short_names;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using portmap::test_support::eventually;
using portmap::test_support::FakeNode;
using portmap::test_support::lifetime_of;
using portmap::test_support::loopback;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr std::uint16_t kPort = 21118;
constexpr gw::Ip4 kExternal{198, 51, 100, 20};
const udp::endpoint kMapped(make_address("198.51.100.20"), kPort);

gw::UdpGateway::Script refusing() {
  return [](const gw::Bytes& r) { return std::vector<gw::Bytes>{gw::pcp_answer(r, 2, 0, {}, 0)}; };
}

class Task : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = gw::UdpGateway::start("127.0.0.1", 0, gw::pcp_router(kExternal, 7200));
    ASSERT_TRUE(g) << g.error();
    gateway_ = std::move(*g);
    auto s = gw::UdpGateway::start("127.0.0.1", 0, gw::silent());
    ASSERT_TRUE(s) << s.error();
    ssdp_ = std::move(*s);
  }
  portmap::Targets targets(std::uint16_t ssdp_port = 0) const {
    return {loopback(ssdp_port ? ssdp_port : ssdp_->port()), loopback(gateway_->port())};
  }
  portmap::PortMap spawn(std::uint16_t ssdp_port = 0) {
    return portmap::PortMap::spawn(runtime_, node_, clock_, targets(ssdp_port));
  }
  bool published(const portmap::PortMap& map) {
    return eventually([&] { return map.status().has_value() && node_->candidate().has_value(); });
  }
  // Waits until the task sleeps, then checks nothing is sent before `d` and something at `d`.
  void expect_next_attempt_after(rt::Clock::duration d) {
    const auto before = gateway_->log().count();
    ASSERT_TRUE(clock_.wait_for_timers(1));
    clock_.advance(d - milliseconds(1));
    EXPECT_FALSE(gateway_->log().wait_for(before + 1, milliseconds(50)));
    clock_.advance(milliseconds(1));
    EXPECT_TRUE(gateway_->log().wait_for(before + 1, seconds(2)));
  }

  rt::ManualClock clock_;
  std::shared_ptr<FakeNode> node_ = std::make_shared<FakeNode>(kPort);
  std::unique_ptr<gw::UdpGateway> gateway_;
  std::unique_ptr<gw::UdpGateway> ssdp_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

}  // namespace

TEST_F(Task, StatusIsNullUntilTheFirstMappingThenMethodAndAddress) {
  gateway_->set_script(gw::silent());
  auto map = spawn();
  ASSERT_TRUE(gateway_->log().wait_for(1, seconds(2)));
  EXPECT_EQ(map.status(), std::nullopt);
  EXPECT_EQ(portmap::status_json(map.status()), "null");
  gateway_->set_script(gw::pcp_router(kExternal, 7200));
  ASSERT_TRUE(clock_.wait_for_timers(1));
  clock_.advance(milliseconds(250));  // the second send is answered
  ASSERT_TRUE(published(map));
  EXPECT_EQ(portmap::status_json(map.status()), R"({"method":"pcp","external":"198.51.100.20:21118"})");
  EXPECT_EQ(node_->candidate(), kMapped);
}

TEST_F(Task, RenewsAtHalfTheLifetimeAndTheCandidateFollows) {
  auto map = spawn();
  ASSERT_TRUE(published(map));
  EXPECT_EQ(node_->candidate_calls(), 1);
  gateway_->set_script(gw::pcp_router({203, 0, 113, 7}, 7200));
  expect_next_attempt_after(seconds(3600));
  ASSERT_TRUE(eventually([&] { return node_->candidate_calls() == 2; }));
  EXPECT_EQ(node_->candidate(), udp::endpoint(make_address("203.0.113.7"), kPort));
  EXPECT_EQ(map.status()->external.to_string(), "203.0.113.7:21118");
  EXPECT_EQ(lifetime_of(gateway_->requests().at(1)), 7200u);
}

TEST_F(Task, TwoRefreshesDuringAnAttemptGiveOneMoreAttempt) {
  gateway_->set_script(gw::silent());
  auto map = spawn();
  ASSERT_TRUE(gateway_->log().wait_for(1, seconds(2)));
  map.refresh();
  map.refresh();
  gateway_->set_script(gw::pcp_router(kExternal, 7200));
  ASSERT_TRUE(clock_.wait_for_timers(1));
  clock_.advance(milliseconds(250));
  ASSERT_TRUE(gateway_->log().wait_for(3, seconds(2)));  // unanswered send, answered send, the refresh's renewal
  ASSERT_TRUE(clock_.wait_for_timers(1));
  EXPECT_FALSE(gateway_->log().wait_for(4, milliseconds(100)));
  EXPECT_EQ(clock_.next_deadline(), clock_.now() + seconds(3600));
}

TEST_F(Task, StopAfterSuccessSendsExactlyOneDeletion) {
  auto map = spawn();
  ASSERT_TRUE(published(map));
  runtime_.block_on(std::move(map).stop());
  const auto reqs = gateway_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(lifetime_of(reqs[1]), 0u);
  EXPECT_EQ(node_->candidate(), std::nullopt);
}

TEST_F(Task, StopWithTheRouterGoneEndsAfterTwoSeconds) {
  gateway_->set_script(refusing());
  auto igd = gw::FakeIgd::start();
  ASSERT_TRUE(igd) << igd.error();
  auto map = spawn((*igd)->ssdp_port());
  ASSERT_TRUE((*igd)->ssdp().log().wait_for(3, seconds(2)));
  // End the search window. Each SSDP answer re-arms the window's timer with
  // the time left, so an advance racing an answer can leave a later timer:
  // advance again until the mapping is there.
  std::this_thread::sleep_for(milliseconds(50));
  for (int i = 0; i < 5 && !map.status(); ++i) {
    ASSERT_TRUE(clock_.wait_for_timers(1));
    clock_.advance(milliseconds(1500));
    eventually([&] { return map.status().has_value(); }, milliseconds(500));
  }
  ASSERT_TRUE(published(map));
  EXPECT_EQ(map.status()->method, portmap::Method::Upnp);

  (*igd)->hang(true);
  const auto before = (*igd)->http().log().count();
  auto stop = rt::spawn(runtime_, std::move(map).stop(), "stop");
  ASSERT_TRUE((*igd)->http().log().wait_for(before + 1, seconds(2)));  // the hung DeletePortMapping
  ASSERT_TRUE(clock_.wait_for_timers(3));                                // delete limit, HTTP limit, stop wait
  clock_.advance(milliseconds(1999));
  EXPECT_FALSE(eventually([&] { return stop.is_finished(); }, milliseconds(50)));
  EXPECT_TRUE(node_->candidate().has_value());  // still published while deleting
  clock_.advance(milliseconds(1));
  stop.block();
  EXPECT_EQ(node_->candidate(), std::nullopt);
  EXPECT_NE((*igd)->http().requests().back().head.find("#DeletePortMapping\""), std::string::npos);
}

TEST_F(Task, StopAfterAFailureSendsNoDeletion) {
  gateway_->set_script(refusing());
  node_->set_lan(std::nullopt);
  auto map = spawn();
  ASSERT_TRUE(eventually([&] { return node_->candidate_calls() == 1; }));
  ASSERT_TRUE(clock_.wait_for_timers(1));
  runtime_.block_on(std::move(map).stop());
  EXPECT_EQ(gateway_->log().count(), 1u);
  EXPECT_EQ(node_->candidate(), std::nullopt);
}

TEST_F(Task, DroppingTheHandleLeavesTheMapping) {
  {
    auto map = spawn();
    ASSERT_TRUE(published(map));
    ASSERT_TRUE(clock_.wait_for_timers(1));
  }
  EXPECT_TRUE(eventually([&] { return clock_.pending_timers() == 0; }));  // the task is gone
  EXPECT_FALSE(gateway_->log().wait_for(2, milliseconds(100)));
  EXPECT_EQ(node_->candidate(), kMapped);
}

TEST_F(Task, NonPublicExternalAddressIsNotPublishedAndRetriedAfter30Minutes) {
  gateway_->set_script(gw::pcp_router({10, 0, 0, 5}, 7200));
  auto map = spawn();
  ASSERT_TRUE(eventually([&] { return node_->candidate_calls() == 1; }));
  EXPECT_EQ(map.status(), std::nullopt);
  EXPECT_EQ(node_->candidate(), std::nullopt);
  EXPECT_EQ(gateway_->log().count(), 2u);  // the mapping and its deletion
  expect_next_attempt_after(seconds(1800));
}

TEST_F(Task, FailuresLogOnceAtInfoThenAtDebugUntilASuccess) {
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  quillory_base::log::init("portmap-test", spdlog::level::debug);
  quillory_base::log::add_sink(ring);
  auto levels_of = [&](const std::string& text) {
    std::vector<spdlog::level::level_enum> out;
    for (const auto& m : ring->last_raw())
      if (std::string_view(m.payload.data(), m.payload.size()).starts_with(text)) out.push_back(m.level);
    return out;
  };
  gateway_->set_script(refusing());
  node_->set_lan(std::nullopt);
  auto map = spawn();
  ASSERT_TRUE(eventually([&] { return node_->candidate_calls() == 1; }));
  expect_next_attempt_after(seconds(600));
  ASSERT_TRUE(eventually([&] { return node_->candidate_calls() == 2; }));
  gateway_->set_script(gw::pcp_router(kExternal, 7200));
  map.refresh();
  ASSERT_TRUE(eventually([&] { return node_->candidate_calls() == 3; }));
  gateway_->set_script(refusing());
  map.refresh();  // the renewal fails
  ASSERT_TRUE(eventually([&] { return node_->candidate_calls() == 4; }));
  using spdlog::level::debug;
  using spdlog::level::info;
  EXPECT_EQ(levels_of("port mapping: no mapping reason=PCP: refused (result 2)"),
            (std::vector<spdlog::level::level_enum>{info, debug, info}));
  EXPECT_EQ(levels_of("port mapping: the router maps the node port method=Pcp external=198.51.100.20:21118 "
                      "renew_secs=3600"),
            (std::vector<spdlog::level::level_enum>{info}));
}

TEST_F(Task, ASameAddressRenewalRepublishesWithoutInfoLog) {
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  quillory_base::log::add_sink(ring);
  auto map = spawn();
  ASSERT_TRUE(published(map));
  map.refresh();
  ASSERT_TRUE(eventually([&] { return node_->candidate_calls() == 2; }));
  int maps_logged = 0;
  for (const auto& m : ring->last_raw())
    if (std::string_view(m.payload.data(), m.payload.size()).starts_with("port mapping: the router maps")) ++maps_logged;
  EXPECT_EQ(maps_logged, 1);
  EXPECT_EQ(node_->candidate(), kMapped);
}

TEST_F(Task, LostNodeEndsTheTaskWithoutDeletingAndKeepsTheStatus) {
  auto map = spawn();
  ASSERT_TRUE(published(map));
  const std::weak_ptr<FakeNode> weak = node_;
  node_.reset();
  map.refresh();
  EXPECT_TRUE(eventually([&] { return clock_.pending_timers() == 0; }));
  EXPECT_FALSE(gateway_->log().wait_for(2, milliseconds(100)));
  EXPECT_TRUE(map.status().has_value());
}
