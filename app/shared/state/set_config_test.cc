// The settings save as the web UI runs it: the held relay stays, the file is
// written, and the port-mapping task follows the new settings.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/host/hosting/port_map.h"
#include "app/shared/state/settings_save.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/crypto/identity.h"
#include "testing/gateways/gateways.h"
#include "testing/gateways/router_netns.h"
#include "testing/temp_dir.h"

namespace quillory::state {
namespace {

namespace gw = quillory_testing::gateways;
namespace config = quillory_core::config;
namespace node = quillory_core::connection::node;
namespace portmap = quillory_core::portmap;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

udp::endpoint loopback(std::uint16_t port) { return {make_address("127.0.0.1"), port}; }

// QUILLORY_PORTMAP for one test.
class PortmapEnv {
 public:
  explicit PortmapEnv(const char* value) {
    if (value) ::setenv("QUILLORY_PORTMAP", value, 1); else ::unsetenv("QUILLORY_PORTMAP");
  }
  ~PortmapEnv() { ::unsetenv("QUILLORY_PORTMAP"); }
};

class SetConfigSwitch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A LAN address with a default route inside this test's private network
    // namespace, so the node has a LAN candidate; the far end of the veth
    // pair has no address, so nothing routed there goes anywhere.
    auto lan = gw::add_veth_lan("qlan0", "10.77.0.2/24", "10.77.0.1");
    ASSERT_TRUE(lan) << lan.error();
  }

  void SetUp() override {
    host::port_map::follow_settings(state_);  // as the app's start-up does
    auto g = gw::UdpGateway::start("127.0.0.1", 0, gw::pcp_router({198, 51, 100, 20}, 7200));
    ASSERT_TRUE(g) << g.error();
    gateway_ = std::move(*g);
    auto s = gw::UdpGateway::start("127.0.0.1", 0, gw::silent());
    ASSERT_TRUE(s) << s.error();
    ssdp_ = std::move(*s);
    state_.config.relay = "relay.example";
    state_.config.port_mapping = false;
  }
  void TearDown() override {
    runtime_.block_on(stop_all());
    // The node's tasks live on the runtime: it goes before the runtime does.
    std::lock_guard lock(state_.node_mu);
    state_.node.reset();
  }
  boost::asio::awaitable<void> stop_all_body() { co_await host::port_map::stop(state_); }
  boost::asio::awaitable<void> stop_all() { return stop_all_body(); }

  void go_online() {
    auto n = node::Node::bind_with_identity_creds(runtime_, udp::endpoint(make_address("0.0.0.0"), 0), loopback(9),
                                                  quillory_core::crypto::Identity::generate(), {}, "desk",
                                                  config::NetworkMode::Auto);
    ASSERT_TRUE(n) << n.error().message();
    std::lock_guard lock(state_.node_mu);
    state_.node = *n;
  }
  portmap::Targets targets() const { return {loopback(ssdp_->port()), loopback(gateway_->port())}; }

  std::expected<void, std::string> save(config::Config next) {
    return runtime_.block_on(set_config(state_, std::move(next), dir_.path() / "config.json", targets()));
  }
  config::Config with(bool mapping, config::NetworkMode mode = config::NetworkMode::Auto) {
    auto c = state_.config;
    c.port_mapping = mapping;
    c.network_mode = mode;
    return c;
  }
  bool running() {
    std::lock_guard lock(state_.port_mapper_mu);
    return state_.port_mapper.has_value();
  }
  // The deletion a stopping task sends: a PCP MAP request with lifetime 0.
  std::size_t deletions() const {
    std::size_t n = 0;
    for (const auto& r : gateway_->requests())
      if (r.size() >= 8 && r[1] == 1 && r[4] == 0 && r[5] == 0 && r[6] == 0 && r[7] == 0) ++n;
    return n;
  }

  state::AppState state_;
  quillory_testing::TempDir dir_;
  std::unique_ptr<gw::UdpGateway> gateway_;
  std::unique_ptr<gw::UdpGateway> ssdp_;
  rt::Runtime runtime_{{.worker_threads = 2}};  // last: its tasks end before the state goes
};

TEST_F(SetConfigSwitch, OfflineSwitchOnStartsNothingThenOnlineStartsAndOffStopsWithDeletion) {
  PortmapEnv env(nullptr);
  ASSERT_TRUE(save(with(true)));
  EXPECT_FALSE(running()) << "offline: going online starts mapping later";

  go_online();
  ASSERT_TRUE(save(with(true)));
  ASSERT_TRUE(running());
  ASSERT_TRUE(gateway_->log().wait_for(1, 3s)) << "the task asks the router";
  for (int i = 0; i < 300; ++i) {
    std::lock_guard lock(state_.port_mapper_mu);
    if (state_.port_mapper->status()) break;
    std::this_thread::sleep_for(10ms);
  }

  ASSERT_TRUE(save(with(false)));
  EXPECT_FALSE(running());
  EXPECT_EQ(deletions(), 1u) << "the mapping is deleted before the command returns";
}

TEST_F(SetConfigSwitch, RelayOnlyStopsARunningTask) {
  PortmapEnv env(nullptr);
  go_online();
  ASSERT_TRUE(save(with(true)));
  ASSERT_TRUE(running());
  ASSERT_TRUE(save(with(true, config::NetworkMode::RelayOnly)));
  EXPECT_FALSE(running());
}

TEST_F(SetConfigSwitch, EnvironmentZeroNeverStartsAnyOtherTextDoes) {
  go_online();
  {
    PortmapEnv env("0");
    ASSERT_TRUE(save(with(true)));
    EXPECT_FALSE(running());
  }
  PortmapEnv env("00");
  ASSERT_TRUE(save(with(true)));
  EXPECT_TRUE(running());
}

TEST_F(SetConfigSwitch, FailedSaveLeavesTheTaskAlone) {
  PortmapEnv env(nullptr);
  go_online();
  std::ofstream(dir_.path() / "not-a-dir").close();
  auto r = runtime_.block_on(set_config(state_, with(true), dir_.path() / "not-a-dir" / "config.json", targets()));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(running()) << "the switch does not run after a failed save";
  EXPECT_TRUE(state_.config.port_mapping) << "memory keeps the new settings";
}

TEST(PortMapWanted, SettingsAndEnvironment) {
  struct Case {
    bool mapping;
    config::NetworkMode mode;
    const char* env;
    bool want;
  } cases[] = {
      {true, config::NetworkMode::Auto, nullptr, true},     {true, config::NetworkMode::P2pOnly, nullptr, true},
      {true, config::NetworkMode::RelayOnly, nullptr, false}, {false, config::NetworkMode::Auto, nullptr, false},
      {true, config::NetworkMode::Auto, "0", false},        {true, config::NetworkMode::Auto, "", true},
      {true, config::NetworkMode::Auto, "no", true},
  };
  for (const auto& c : cases) {
    PortmapEnv env(c.env);
    auto cfg = config::Config::defaults();
    cfg.port_mapping = c.mapping;
    cfg.network_mode = c.mode;
    EXPECT_EQ(host::port_map::wanted(cfg), c.want) << c.mapping << " " << int(c.mode) << " " << (c.env ? c.env : "-");
  }
}

// The followers belong to one state: a save of another state runs none of them.
TEST(SettingsFollowers, EachStateRunsOnlyItsOwn) {
  quillory_testing::TempDir dir;
  rt::Runtime runtime{{.worker_threads = 1}};
  AppState a;
  AppState b;
  std::vector<std::pair<char, bool>> told;
  a.settings_followers.follow_in_account([&told](bool changed) { told.emplace_back('a', changed); });
  b.settings_followers.follow_in_account([&told](bool changed) { told.emplace_back('b', changed); });
  int switched = 0;
  a.settings_followers.follow_in_port_mapping([&switched](AppState&, portmap::Targets) -> boost::asio::awaitable<void> {
    ++switched;
    co_return;
  });

  auto renamed = b.config;
  renamed.device_name = "Studio PC";
  ASSERT_TRUE(runtime.block_on(set_config(b, renamed, dir.path() / "b.json")));
  EXPECT_EQ(told, (std::vector<std::pair<char, bool>>{{'b', true}}));
  EXPECT_EQ(switched, 0) << "b has no port-mapping follower";

  ASSERT_TRUE(runtime.block_on(set_config(a, a.config, dir.path() / "a.json")));
  EXPECT_EQ(told, (std::vector<std::pair<char, bool>>{{'b', true}, {'a', false}}));
  EXPECT_EQ(switched, 1);
}

}  // namespace
}  // namespace quillory::state
