// The account's device calls against the account double over HTTPS: the
// lists and the key table, ids in paths, the rename of this device,
// presence, and waking a device with packets to a peer namespace.
#include "app/shared/account/devices.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/account/host_keys.h"
#include "app/shared/wake/wake.h"
#include "core/wake/wake.h"
#include "testing/account/account_app.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/netns.h"
#include "testing/netns_topology.h"
#include "testing/require.h"
#include "testing/udp.h"
#include "base/short_names.h"

namespace {

namespace account = quillory::account;
namespace devices = quillory::account::devices;
namespace host_keys = quillory::account::host_keys;
using namespace quillory_base::short_names;
using quillory_proto::DeviceId;
using quillory_testing::account::AccountApp;
using quillory_testing::account::DeviceList;
using quillory_testing::account::DeviceRoutes;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::Reply;

constexpr const char* kKeyA = "aa00000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kKeyB = "bb00000000000000000000000000000000000000000000000000000000000002";

json::Value device(std::string id, std::string relay_id, std::string key, bool online = true) {
  auto d = quillory_testing::account::device_entry(std::move(relay_id), std::move(key), online, 6);
  d["id"] = std::move(id);
  return d;
}

bool known(account::Account& a, std::uint32_t relay_id) {
  return std::holds_alternative<host_keys::HostKey>(host_keys::lookup(a, *DeviceId::create(relay_id), false));
}

// The signed-in account of a test: the double over HTTPS with the device
// routes, the app made in the calling thread's network namespace.
struct SignedIn {
  SignedIn() {
    app.set_signed_in(R"("device_id": "dev-1")");
    routes = quillory_testing::account::install_device_routes(*app.server, {.session_token = kSessionToken});
    host_keys::clear(app.account);
  }
  ~SignedIn() { host_keys::clear(app.account); }

  template <class A>
  auto run(A call) {
    return app.runtime->block_on(std::move(call));
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : app.server->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // First: it watches until the app and the double are gone.
  quillory_testing::SecretWatch watch{{kSessionToken}};
  AccountApp app{{.https = true}};
  std::shared_ptr<DeviceRoutes> routes;
};

class AccountDevices : public testing::Test {
 protected:
  SignedIn s;
};

TEST_F(AccountDevices, BothListsReachTheKeyTable) {
  s.routes->set_devices(json::Value::array({device("d1", "111111111", kKeyA, false)}));
  s.routes->set_org_devices(json::Value::array({device("d2", "222222222", kKeyB)}));
  auto mine = s.run(devices::list(s.app.account));
  ASSERT_TRUE(mine) << mine.error().detail;
  EXPECT_EQ(*mine, s.routes->devices());
  EXPECT_TRUE(known(s.app.account, 111111111)) << "an offline device keeps its key";
  EXPECT_FALSE(known(s.app.account, 222222222));
  auto shared = s.run(devices::list_shared(s.app.account));
  ASSERT_TRUE(shared) << shared.error().detail;
  EXPECT_EQ(shared->size(), 1u);
  EXPECT_TRUE(known(s.app.account, 222222222));
}

TEST_F(AccountDevices, ASharedDeviceKeepsWhereItComesFrom) {
  auto entry = device("d2", "222222222", kKeyB);
  entry["name"] = "Front desk PC";
  entry["owner_name"] = "Ben Okafor";
  entry["level"] = "control";
  entry["orgs"] = json::Value::array({json::Value{{"id", "7d1c1a52-4b9e-4c55-9a39-0c7b2f6d1e01"}, {"name", "Acme IT"}}});
  entry["groups"] = json::Value::array({"Office", "Support"});
  entry["agents"] = true;
  s.routes->set_org_devices(json::Value::array({entry}));
  auto shared = s.run(devices::list_shared(s.app.account));
  ASSERT_TRUE(shared) << shared.error().detail;
  EXPECT_EQ(*shared, json::Value::array({entry})) << "the organisations, groups, level and agent flag reach the page as sent";
}

TEST_F(AccountDevices, TheSharedListsRefusalsAndMissingLists) {
  s.routes->set_org_devices(json::Value::array({device("d2", "222222222", kKeyB)}));
  s.routes->set_failure(DeviceList::Orgs, Reply::error(404, "no organisations"));
  auto none = s.run(devices::list_shared(s.app.account));
  ASSERT_TRUE(none) << none.error().detail;
  EXPECT_EQ(*none, json::Value::array());
  EXPECT_EQ(host_keys::lookup(s.app.account, *DeviceId::create(222222222), false), host_keys::Lookup(host_keys::Unknown{}))
      << "a 404 leaves the key table as it was";

  s.routes->set_failure(DeviceList::Orgs, Reply::error(403, "not a member"));
  auto refused = s.run(devices::list_shared(s.app.account));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(refused.error().detail, "not a member");
  s.routes->set_failure(DeviceList::Mine, Reply::error(404, "gone"));
  EXPECT_EQ(s.run(devices::list(s.app.account)).error().status, 404)
      << "only the shared list takes a 404 as empty";

  for (auto* path : {"/v1/devices", "/v1/orgs/devices"})
    s.app.server->route("GET", path, [](const auto&) { return Reply::json({{"other", 1}}); });
  EXPECT_EQ(s.run(devices::list(s.app.account)), json::Value::array());
  EXPECT_EQ(s.run(devices::list_shared(s.app.account)), json::Value::array());
  EXPECT_FALSE(known(s.app.account, 222222222)) << "a list without devices records no key";
}

TEST_F(AccountDevices, AnIdIsOneSegmentOfThePath) {
  s.routes->set_devices(json::Value::array({device("a/b?c", "111111111", kKeyA)}));
  auto renamed = s.run(devices::rename(s.app.account, s.app.state, "a/b?c", "Desk"));
  ASSERT_TRUE(renamed) << renamed.error().detail;
  EXPECT_EQ((*renamed)["name"], "Desk");
  auto removed = s.run(devices::remove(s.app.account, "a/b?c"));
  ASSERT_TRUE(removed) << removed.error().detail;
  EXPECT_EQ(*removed, json::Value());
  EXPECT_EQ(s.routes->targets(), (std::vector<std::string>{"/v1/devices/a%2Fb%3Fc", "/v1/devices/a%2Fb%3Fc"}));
  EXPECT_EQ(s.routes->devices(), json::Value::array());
  auto again = s.run(devices::remove(s.app.account, ".."));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 404);
  EXPECT_EQ(s.routes->targets().back(), "/v1/devices/%2E%2E");
}

TEST_F(AccountDevices, TheNameIsTrimmedAndOnlyATrueCurrentIsThisDevice) {
  const struct {
    std::optional<json::Value> current;
    bool this_device;
  } cases[] = {
      {json::Value(true), true},
      {json::Value(false), false},
      {json::Value("true"), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto d = device("d7", "111111111", kKeyA);
    if (c.current) d["current"] = *c.current;
    s.routes->set_devices(json::Value::array({d}));
    s.app.account.with_inner([](account::Inner& in) { in.device.reset(); });
    auto renamed = s.run(devices::rename(s.app.account, s.app.state, "d7", " \u00a0Studio PC \t"));
    ASSERT_TRUE(renamed) << renamed.error().detail;
    EXPECT_EQ((*renamed)["name"], "Studio PC");
    const auto kept = s.app.account.with_inner([](const account::Inner& in) { return in.device; });
    EXPECT_EQ(kept.has_value(), c.this_device) << (c.current ? json::write(*c.current) : "missing");
    if (c.this_device) EXPECT_EQ((*kept)["name"], "Studio PC");
  }
  s.app.server->route("PATCH", "/v1/devices/{}", [](const auto&) { return Reply::json({{"other", 1}}); });
  EXPECT_EQ(s.run(devices::rename(s.app.account, s.app.state, "d7", "x")), json::Value());
}

// One PATCH route answers for every device of the account, the listed ones and this device's
// own record, whichever group of routes the double got first.
TEST(AccountDevicesRename, EveryDeviceOfTheAccountIsRenamedWhicheverRoutesCameFirst) {
  quillory_testing::SecretWatch watch{{kSessionToken}};
  for (const bool list_first : {false, true}) {
    SCOPED_TRACE(list_first ? "the list's routes first" : "this device's record first");
    AccountApp app{{.https = true}};
    app.set_signed_in(R"("device_id": "dev-1")");
    // the app's record came with its routes; for the other order it comes again after the list's
    if (list_first) app.server->unroute("PATCH", "/v1/devices/{}");
    auto routes = quillory_testing::account::install_device_routes(*app.server, {.session_token = kSessionToken});
    if (list_first) quillory_testing::account::route_current_device(*app.server, app.device);
    routes->set_devices(json::Value::array({device("d1", "111111111", kKeyA)}));
    const auto rename = [&](const char* id, const char* name) {
      return app.runtime->block_on(devices::rename(app.account, app.state, id, name));
    };

    auto listed = rename("d1", "Desk");
    ASSERT_TRUE(listed) << listed.error().detail;
    EXPECT_EQ((*listed)["name"], "Desk");
    EXPECT_EQ(routes->devices().at(0)["name"], "Desk");
    auto own = rename("dev-1", "Attic");
    ASSERT_TRUE(own) << own.error().detail;
    EXPECT_EQ((*own)["name"], "Attic");
    EXPECT_EQ(app.device->record()["name"], "Attic");
    auto unknown = rename("d9", "Nowhere");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().status, 404);
    std::vector<json::Value> own_patches;
    for (const auto& p : app.device->patches())
      if (p.id == "dev-1") own_patches.push_back(p.body);
    EXPECT_EQ(own_patches, std::vector<json::Value>{json::Value({{"name", "Attic"}})});
    EXPECT_EQ(routes->devices().at(0)["name"], "Desk");
  }
}

TEST_F(AccountDevices, PresenceWithoutIdsAsksNothingEvenSignedOut) {
  s.routes->set_devices(json::Value::array(
      {device("d1", "111111111", kKeyA, true), device("d2", "222222222", kKeyB, false), device("d3", "333333333", kKeyB)}));
  auto online = s.run(devices::presence(s.app.account, {"d3", "d2", "d1", "d9"}));
  ASSERT_TRUE(online) << online.error().detail;
  EXPECT_EQ(*online, json::Value::array({"d3", "d1"}));
  EXPECT_EQ(s.routes->presence_bodies().at(0), json::Value({{"ids", {"d3", "d2", "d1", "d9"}}}));

  s.app.set_account("");
  const auto before = s.app.server->requests().size();
  EXPECT_EQ(s.run(devices::presence(s.app.account, {})), json::Value::array());
  auto refused = s.run(devices::presence(s.app.account, {"d1"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(json::write(refused.error()), R"({"status":401,"detail":"You are signed out. Sign in again."})");
  EXPECT_EQ(s.app.server->requests().size(), before);
}

TEST_F(AccountDevices, AWakeIdKeepsItsHexDigitsAndDashesOnly) {
  const struct {
    std::string id;
    std::string target;
  } cases[] = {
      {" 0a:1B 2c-3D ", "/v1/devices/0a1B2c-3D/wake"},
      {"x/../y?z", "/v1/devices//wake"},
      {"", "/v1/devices//wake"},
  };
  for (const auto& c : cases) (void)s.run(devices::wake(s.app.account, c.id));
  std::vector<std::string> sent;
  for (const auto& r : s.app.server->requests())
    if (r.method == "POST") sent.push_back(r.target);
  EXPECT_EQ(sent, (std::vector<std::string>{cases[0].target, cases[1].target, cases[2].target}));
}

TEST_F(AccountDevices, AWakeAnswerWithoutMacsSendsNothingAndPassesHelpers) {
  const struct {
    json::Value answer;
    json::Value helpers;
  } cases[] = {
      {json::Value{{"helpers", 2}, {"macs", json::Value::array()}, {"broadcasts", {"10.1.2.255"}}}, json::Value(2)},
      {json::Value{{"helpers", "two"}, {"broadcasts", {"10.1.2.255"}}}, json::Value("two")},
      {json::Value{{"macs", {"not a mac", 7}}}, json::Value(0)},
      {json::Value::object(), json::Value(0)},
  };
  for (const auto& c : cases) {
    s.routes->set_wake_answer(c.answer);
    auto woke = s.run(devices::wake(s.app.account, "0a1b"));
    ASSERT_TRUE(woke) << woke.error().detail;
    EXPECT_EQ(*woke, json::Value({{"helpers", c.helpers}, {"sent", 0}})) << json::write(c.answer);
  }
}

// This test program's namespace has loopback only: no broadcast goes out.
TEST_F(AccountDevices, ALocalSendFailureIsLoggedAndTheWakeStillAnswers) {
  auto logs = quillory_testing::capture_logs("quillory_app::account::devices");
  logs->take();
  s.routes->set_wake_answer(json::Value{{"helpers", 1}, {"macs", {"00:1a:2b:3c:4d:5e"}}});
  auto woke = s.run(devices::wake(s.app.account, "0a1b"));
  ASSERT_TRUE(woke) << woke.error().detail;
  EXPECT_EQ(*woke, json::Value({{"helpers", 1}, {"sent", 0}}));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{
                              "wake: this machine could not send the magic packet (error: the magic packet did not go "
                              "out (255.255.255.255:7: Network is unreachable))"}));
}

TEST_F(AccountDevices, SignedOutEveryCallIsRefusedWithoutARequest) {
  s.app.set_account("");
  const auto before = s.app.server->requests().size();
  std::vector<std::optional<std::uint16_t>> statuses;
  statuses.push_back(s.run(devices::list(s.app.account)).error().status);
  statuses.push_back(s.run(devices::list_shared(s.app.account)).error().status);
  statuses.push_back(s.run(devices::rename(s.app.account, s.app.state, "d1", "x")).error().status);
  statuses.push_back(s.run(devices::remove(s.app.account, "d1")).error().status);
  statuses.push_back(s.run(devices::wake(s.app.account, "d1")).error().status);
  EXPECT_EQ(statuses, (std::vector<std::optional<std::uint16_t>>(5, 401)));
  EXPECT_EQ(s.app.server->requests().size(), before);
}

// A sender and a receiver on one link; the app and the double live in the
// sender's namespace, whose default route points at the receiver.
TEST(AccountWake, TheFirstEightUsableMacsAreSentToThePeer) {
  QUILLORY_REQUIRE(::geteuid() == 0, "the veth pair needs root");
  quillory_testing::Topology topo;
  const auto sender_ns = topo.add_namespace("qds");
  const auto receiver_ns = topo.add_namespace("qdr");
  topo.veth({sender_ns, "qdk0", "10.78.31.1/24", ""}, {receiver_ns, "qdk1", "10.78.31.2/24", ""});
  topo.default_route(sender_ns, "10.78.31.2");
  std::optional<quillory_testing::UdpReceiver> nine;
  {
    quillory_testing::InNetns in(receiver_ns);
    nine.emplace(9);
  }
  ASSERT_TRUE(nine->bound());
  std::optional<SignedIn> s;
  {
    quillory_testing::InNetns in(sender_ns);  // the double, the runtime and its pools live there
    s.emplace();
  }
  // Ten good MACs among entries that do not count: a number, the zero
  // address and a group address.
  json::Value macs = json::Value::array({7, "00:00:00:00:00:00", "01:00:5e:00:00:01"});
  for (int i = 0; i < 10; ++i) macs.push_back("00:1a:2b:3c:4d:" + std::to_string(10 + i));
  s->routes->set_wake_answer(json::Value{{"macs", macs}, {"broadcasts", {"10.78.31.255"}}, {"helpers", 0}});
  auto woke = s->run(devices::wake(s->app.account, "0a1b"));
  ASSERT_TRUE(woke) << woke.error().detail;
  EXPECT_EQ(*woke, json::Value({{"helpers", 0}, {"sent", 8 * 2 * 2}}));  // 8 MACs × 2 addresses × 2 ports
  const auto got = nine->take(16);
  ASSERT_EQ(got.size(), 16u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto mac = *quillory::wake::parse_mac("00:1a:2b:3c:4d:" + std::to_string(10 + i / 2));
    const auto packet = quillory_core::wake::magic_packet(mac);
    EXPECT_EQ(got[i].payload, std::string(packet.begin(), packet.end())) << i;
  }
  EXPECT_EQ(nine->queued(), 0u);
}

}  // namespace
