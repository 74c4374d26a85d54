// The connect procedure's account rows: guest mode, and the keys a signed-in
// account lists for its devices, with real nodes on loopback inside the
// test's own network namespace, the relay double and the account double. The
// nodes, and with them the account refresh's 2.5 s limit, run on the system
// clock.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fstream>

#include "app/shared/account/account.h"
#include "app/shared/account/host_keys.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/state/state.h"
#include "app/viewer/connect/connect.h"
#include "app/viewer/connect/known_peers.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/connection/test_support.h"
#include "core/discovery/announce.h"
#include "testing/account/account_double.h"
#include "testing/account/device_routes.h"
#include "testing/netns.h"
#include "testing/temp_dir.h"

namespace quillory::connect {
namespace {

namespace conn = quillory_core::connection;
namespace discovery = quillory_core::discovery;
namespace host_keys = account::host_keys;
using conn::node::Node;
using conn::test_support::AcceptLoop;
using conn::test_support::loopback;
using quillory_core::config::NetworkMode;
using quillory_proto::DeviceId;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::device_entry;
using quillory_testing::account::DeviceList;
using quillory_testing::account::DeviceRoutes;
using quillory_testing::account::Reply;
using Endpoint = ip::udp::endpoint;

constexpr const char kRelay[] = "relay.test:21116";

std::string hex(const quillory_proto::PublicKey& k) { return quillory_base::text::hex_encode(k); }

class LogCapture {
 public:
  LogCapture() { quillory_base::log::set_sinks({sink_}); }
  ~LogCapture() { quillory_base::log::set_sinks({}); }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

// A registered host with its accept loop, a registered viewer, and the
// account double whose device lists the test fills.
struct AccountPair : conn::test_support::Harness {
  quillory_testing::TempDir dir;
  fs::path peers = dir.path() / "known_peers.json";
  std::mutex pin_writers;  // the writers' lock of `peers`
  std::unique_ptr<AccountDouble> account = start_account();
  std::shared_ptr<DeviceRoutes> devices = quillory_testing::account::install_device_routes(*account, {"tok"});
  std::shared_ptr<Node> host = bind({}, false);
  std::shared_ptr<Node> viewer = bind({}, false);
  AcceptLoop accept{runtime, host};
  DeviceId host_id = *register_node(host);
  DeviceId viewer_id = *register_node(viewer);

  // The key cache is the lent app's; taken back before the runtime goes.
  quillory::state::AppState state;
  account::Account the_account;
  std::unique_ptr<account::Attachment> lent =
      the_account.attach({.state = &state, .executor = runtime.executor()});

  AccountPair() { use_account(json::Value{{"server", account->url()}, {"token", "tok"}}); }
  ~AccountPair() {
    devices->release();
    use_account(json::Value::object());
  }

  static std::unique_ptr<AccountDouble> start_account() {
    auto d = AccountDouble::start();
    if (!d) throw std::runtime_error(d.error());
    return std::move(*d);
  }
  void use_account(const json::Value& file) {
    std::ofstream(dir.path() / "account.json", std::ios::trunc) << file.dump();
    account::load(the_account, dir.path() / "account.json");
  }
  void list_host(const std::string& key_hex, int protocol = 6, bool online = true) {
    devices->set_devices(json::Value::array({device_entry(host_id.to_string(), key_hex, online, protocol)}));
  }

  ConnectResult connect(std::string target, std::shared_ptr<discovery::Discovery> d = nullptr) {
    return runtime.block_on(connect_target(the_account, pin_writers, peers, viewer, kRelay, std::move(target),
                                           std::move(d), NetworkMode::Auto));
  }
  // What the viewer sent the relay beyond keeping its registration alive.
  std::size_t viewer_requests() const {
    std::size_t n = 0;
    for (const auto& r : relay->received()) {
      const bool upkeep = r.kind == quillory_testing::relay::Received::Kind::Register ||
                          r.kind == quillory_testing::relay::Received::Kind::Heartbeat;
      n += !upkeep && r.from.port() == viewer->local_addr()->port() ? 1 : 0;
    }
    return n;
  }
  std::size_t device_requests() const { return account->count("GET", "/v1/devices"); }
  Endpoint host_addr() const { return loopback(host->local_addr()->port()); }

  std::shared_ptr<discovery::Discovery> heard_on_lan() {
    if (auto r = quillory_testing::route_multicast_on_loopback(); !r) throw std::runtime_error(r.error());
    auto d = discovery::Discovery::start(runtime.executor(), "viewer", viewer_id.value(),
                                         viewer->identity().public_key, viewer->local_addr()->port());
    if (!d) throw std::runtime_error(d.error().message());
    discovery::Announce a{.id = host_id.value(),
                          .name = "host",
                          .node_port = host_addr().port(),
                          .pubkey = host->identity().public_key,
                          .nonce = 0x1234};
    (*d)->on_datagram(discovery::encode_announce(a), Endpoint(host_addr().address(), 40000));
    return *d;
  }
};

TEST(ConnectAccount, GuestModeRefusesEveryTargetBeforeAnyPacket) {
  AccountPair p;
  p.use_account(json::Value{{"guest", true}});

  const std::string guest(i18n::t("err.guestConnect"));
  for (const std::string& target : {p.host_id.to_string(), "127.0.0.1:" + std::to_string(p.host_addr().port()),
                                   std::string("not a target")}) {
    auto c = p.connect(target);
    ASSERT_FALSE(c) << target;
    EXPECT_EQ(c.error(), guest) << target;
  }
  EXPECT_EQ(p.viewer_requests(), 0u);
  EXPECT_EQ(p.accept.count(), 0u);
  EXPECT_TRUE(p.account->requests().empty());
  EXPECT_FALSE(fs::exists(p.peers));
}

TEST(ConnectAccount, AnAccountKeyIsDemandedAndCheckedAndThenPinned) {
  AccountPair p;
  p.list_host(hex(p.host->identity().public_key));
  auto c = p.connect(p.host_id.to_string());
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->host_key_checked);
  EXPECT_EQ(p.device_requests(), 1u);
  EXPECT_EQ(p.account->count("GET", "/v1/orgs/devices"), 1u);
  EXPECT_EQ(known_peer(p.peers, kRelay, p.host_id), (PeerKey{p.host->identity().public_key, true}));
  // A direct target and an unlisted first meeting are not checked.
  auto direct = p.connect("127.0.0.1:" + std::to_string(p.host_addr().port()));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_FALSE(direct->host_key_checked);
}

TEST(ConnectAccount, AChangedAccountKeyIsHostKeyMismatchOnTheRelayAndLanPathsWithoutAPin) {
  for (const bool on_lan : {false, true}) {
    AccountPair p;
    p.list_host(hex(quillory_core::crypto::Identity::generate().public_key));
    auto c = p.connect("  " + p.host_id.grouped() + " ", on_lan ? p.heard_on_lan() : nullptr);
    ASSERT_FALSE(c) << on_lan;
    EXPECT_EQ(c.error(), "HOST_KEY_MISMATCH:" + p.host_id.grouped()) << on_lan;
    EXPECT_FALSE(fs::exists(p.peers)) << on_lan;
    EXPECT_EQ(p.accept.count(), 0u);
  }
}

TEST(ConnectAccount, AnOfflineListedDeviceHasItsKeyDemandedAndAChangedOneRefused) {
  {
    AccountPair p;
    p.list_host(hex(p.host->identity().public_key), 6, /*online=*/false);
    auto c = p.connect(p.host_id.to_string());
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->host_key_checked);
  }
  AccountPair p;
  p.list_host(hex(quillory_core::crypto::Identity::generate().public_key), 6, /*online=*/false);
  auto c = p.connect(p.host_id.to_string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "HOST_KEY_MISMATCH:" + p.host_id.grouped());
  EXPECT_EQ(p.accept.count(), 0u);
}

TEST(ConnectAccount, AFreshCacheWithoutTheIdConnectsWithNoKeyAndNoRefresh) {
  AccountPair p;
  p.devices->set_devices(json::Value::array({device_entry("999999999", std::string(64, 'a'))}));
  auto other = p.connect("999 999 999");  // fills the cache; the relay knows no such device
  ASSERT_FALSE(other);
  ASSERT_EQ(p.device_requests(), 1u);
  p.list_host(hex(quillory_core::crypto::Identity::generate().public_key));  // would be refused if asked
  auto c = p.connect(p.host_id.to_string());
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->host_key_checked);
  EXPECT_EQ(p.device_requests(), 1u);
  EXPECT_EQ(known_peer(p.peers, kRelay, p.host_id)->key, p.host->identity().public_key);
}

TEST(ConnectAccount, ASlowAccountIsGivenUpAfter2500MillisecondsAndTheConnectGoesOn) {
  AccountPair p;
  LogCapture logs;
  p.list_host(hex(quillory_core::crypto::Identity::generate().public_key));
  p.devices->set_slow(true);
  auto c = p.connect(p.host_id.to_string());
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->host_key_checked);
  EXPECT_EQ(logs.count("account: the device keys did not come in time"), 1u);
  EXPECT_EQ(host_keys::lookup(p.the_account, p.host_id, false), host_keys::Lookup(host_keys::Unknown{}));
}

TEST(ConnectAccount, AFailedDeviceListConnectsWithoutAKey) {
  AccountPair p;
  p.list_host(hex(quillory_core::crypto::Identity::generate().public_key));
  p.devices->set_failure(DeviceList::Mine, Reply::error(503, "maintenance"));
  auto c = p.connect(p.host_id.to_string());
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->host_key_checked);
  EXPECT_EQ(p.account->count("GET", "/v1/orgs/devices"), 0u);
  EXPECT_EQ(host_keys::lookup(p.the_account, p.host_id, false), host_keys::Lookup(host_keys::Unknown{}));
}

TEST(ConnectAccount, APinIsAskedBeforeTheAccount) {
  AccountPair p;
  pin_peer_key(p.pin_writers, p.peers, kRelay, p.host_id, p.host->identity().public_key, true);
  p.list_host(hex(quillory_core::crypto::Identity::generate().public_key));
  auto c = p.connect(p.host_id.to_string());
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->host_key_checked);
  EXPECT_TRUE(p.account->requests().empty());
}

}  // namespace
}  // namespace quillory::connect
