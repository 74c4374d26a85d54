// The device-key cache against the account double on loopback, in the test's
// own network namespace; its age and the refresh limit run on a manual clock.
#include "app/shared/account/host_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/shared/account/account.h"
#include "app/shared/state/state.h"
#include "base/compiler_bugs.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "testing/account/account_double.h"
#include "testing/account/device_routes.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::account::host_keys {
namespace {

using namespace std::chrono_literals;
using quillory_proto::DeviceId;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::device_entry;
using quillory_testing::account::DeviceList;
using quillory_testing::account::DeviceRoutes;
using quillory_testing::account::Reply;

constexpr const char* kToken = "tok-Hk3Wq9";
const std::string kHexA(64, 'a');
const std::string kHexB = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

quillory_proto::PublicKey key_of(const std::string& hex) {
  quillory_proto::PublicKey k{};
  EXPECT_TRUE(quillory_base::text::hex_decode_into(hex, k));
  return k;
}

DeviceId id(std::uint32_t v) { return *DeviceId::create(v); }

TEST(OnlineKeys, TakesEveryListedDeviceWithAnIdAndA64DigitKeyOnlineOrNot) {
  struct Case {
    const char* name;
    json::Value device;
    std::optional<HostKey> want;
  };
  const Case cases[] = {
      {"online, protocol 6", device_entry("123456789", kHexA, true, 6), HostKey{key_of(kHexA), true}},
      {"protocol 5", device_entry("123456789", kHexA, true, 5), HostKey{key_of(kHexA), false}},
      {"no protocol", device_entry("123456789", kHexA, true, -1), HostKey{key_of(kHexA), false}},
      {"protocol 7", device_entry("123 456 789", kHexA, true, 7), HostKey{key_of(kHexA), true}},
      {"mixed case, white space", device_entry("123456789", "  " + kHexB + "\n"), HostKey{key_of(kHexB), true}},
      {"offline", device_entry("123456789", kHexA, false, 6), HostKey{key_of(kHexA), true}},
      {"online missing", json::Value{{"relay_id", "123456789"}, {"public_key", kHexA}}, HostKey{key_of(kHexA), false}},
      {"online as text", json::Value{{"relay_id", "123456789"}, {"public_key", kHexA}, {"online", "true"}},
       HostKey{key_of(kHexA), false}},
      {"public_key missing", json::Value{{"relay_id", "123456789"}, {"online", true}}, std::nullopt},
      {"bad relay_id", device_entry("12345678", kHexA), std::nullopt},
      {"relay_id a number", json::Value{{"relay_id", 123456789}, {"public_key", kHexA}, {"online", true}},
       std::nullopt},
      {"63 hex digits", device_entry("123456789", kHexA.substr(1)), std::nullopt},
      {"65 hex digits", device_entry("123456789", kHexA + "a"), std::nullopt},
      {"not hex", device_entry("123456789", std::string(63, 'a') + "g"), std::nullopt},
      {"protocol as text", json::Value{{"relay_id", "123456789"}, {"public_key", kHexA}, {"online", true},
                                       {"protocol", "6"}},
       HostKey{key_of(kHexA), false}},
      {"protocol 6.5", json::Value{{"relay_id", "123456789"}, {"public_key", kHexA}, {"online", true},
                                   {"protocol", 6.5}},
       HostKey{key_of(kHexA), false}},
      {"protocol negative",
       json::Value{{"relay_id", "123456789"}, {"public_key", kHexA}, {"online", true}, {"protocol", -7}},
       HostKey{key_of(kHexA), false}},
      {"not an object", json::Value("123456789"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = online_keys(json::Value::array({c.device}));
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].first, id(123456789)) << c.name;
    EXPECT_EQ(got[0].second, *c.want) << c.name;
  }
  EXPECT_TRUE(online_keys(json::Value::object({{"devices", json::Value::array()}})).empty());
  EXPECT_TRUE(online_keys(json::Value()).empty());
  const auto in_order = online_keys(json::Value::array(
      {device_entry("333333333", kHexA), device_entry("1", kHexA), device_entry("111111111", kHexB, false, 5)}));
  ASSERT_EQ(in_order.size(), 2u);
  EXPECT_EQ(in_order[0].first, id(333333333));
  EXPECT_EQ(in_order[1].first, id(111111111));
}

class HostKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = AccountDouble::start();
    ASSERT_TRUE(d) << d.error();
    double_ = std::move(*d);
    devices_ = quillory_testing::account::install_device_routes(*double_, {.session_token = kToken});
    std::ofstream(dir_.path() / "account.json") << json::Value{{"server", double_->url()}, {"token", kToken}}.dump();
    account::load(account_, dir_.path() / "account.json");
  }
  void TearDown() override { devices_->release(); }

  void refresh_now() { runtime_.block_on(refresh(account_, clock_)); }
  std::size_t requests(const char* path) const { return double_->count("GET", path); }

  quillory_testing::SecretWatch watch_{{kToken}};
  quillory_testing::TempDir dir_;
  std::unique_ptr<AccountDouble> double_;
  std::shared_ptr<DeviceRoutes> devices_;
  rt::Runtime runtime_;
  rt::ManualClock clock_;
  // The cache is the lent app's; taken back before the runtime goes.
  quillory::state::AppState state_;
  Account account_;
  std::unique_ptr<Attachment> lent_ =
      account_.attach({.state = &state_, .executor = runtime_.executor(), .clock = &clock_});
};

TEST_F(HostKeys, AFillAnswersForBothListsAndAMissingIdIsAbsentFor300Seconds) {
  EXPECT_EQ(lookup(account_, id(111111111), true, clock_), Lookup(Unknown{}));
  EXPECT_EQ(lookup(account_, id(111111111), false, clock_), Lookup(Unknown{}));
  devices_->set_devices(json::Value::array({device_entry("111111111", kHexA, true, 6)}));
  devices_->set_org_devices(json::Value::array({device_entry("222 222 222", kHexB, true, 5),
                                                device_entry("333333333", kHexB, false, 6)}));
  refresh_now();
  EXPECT_EQ(requests("/v1/devices"), 1u);
  EXPECT_EQ(requests("/v1/orgs/devices"), 1u);
  EXPECT_EQ(lookup(account_, id(111111111), true, clock_), Lookup(HostKey{key_of(kHexA), true}));
  EXPECT_EQ(lookup(account_, id(222222222), true, clock_), Lookup(HostKey{key_of(kHexB), false}));
  EXPECT_EQ(lookup(account_, id(333333333), true, clock_), Lookup(HostKey{key_of(kHexB), true}))
      << "offline, still listed";
  clock_.advance(299s);
  EXPECT_EQ(lookup(account_, id(444444444), true, clock_), Lookup(Absent{}));
  clock_.advance(1s);
  EXPECT_EQ(lookup(account_, id(444444444), true, clock_), Lookup(Unknown{}));
  EXPECT_EQ(lookup(account_, id(444444444), false, clock_), Lookup(Absent{}));
  EXPECT_EQ(lookup(account_, id(111111111), true, clock_), Lookup(HostKey{key_of(kHexA), true}))
      << "listed ids never age";
}

TEST_F(HostKeys, TheCacheGoesWithTheLentApp) {
  devices_->set_devices(json::Value::array({device_entry("111111111", kHexA, true, 6)}));
  refresh_now();
  ASSERT_EQ(lookup(account_, id(111111111), false, clock_), Lookup(HostKey{key_of(kHexA), true}));

  lent_.reset();
  EXPECT_EQ(lookup(account_, id(111111111), false, clock_), Lookup(Unknown{}));
  EXPECT_EQ(device_with_key(account_, key_of(kHexA)), std::nullopt);
  refresh_now();
  remember(account_, json::Value::array({device_entry("111111111", kHexA, true, 6)}), clock_);
  EXPECT_EQ(requests("/v1/devices"), 1u) << "no cache to fill, nothing asked";
  EXPECT_EQ(lookup(account_, id(111111111), false, clock_), Lookup(Unknown{}));

  lent_ = account_.attach({.state = &state_, .executor = runtime_.executor(), .clock = &clock_});
  EXPECT_EQ(lookup(account_, id(111111111), false, clock_), Lookup(Unknown{}))
      << "a new lending starts empty";
}

TEST_F(HostKeys, ARefreshReplacesTheWholeMapAndAFailedOrgListStillCounts) {
  devices_->set_devices(json::Value::array({device_entry("111111111", kHexA)}));
  refresh_now();
  devices_->set_devices(json::Value::array({device_entry("222222222", kHexB)}));
  devices_->set_failure(DeviceList::Orgs, Reply::error(500, "broken"));
  clock_.advance(400s);
  refresh_now();
  EXPECT_EQ(lookup(account_, id(111111111), true, clock_), Lookup(Absent{}))
      << "stamped anew, without the old entry";
  EXPECT_EQ(lookup(account_, id(222222222), true, clock_), Lookup(HostKey{key_of(kHexB), true}));
}

TEST_F(HostKeys, AFailedFirstRequestLeavesTheCacheAsItWas) {
  devices_->set_devices(json::Value::array({device_entry("111111111", kHexA)}));
  refresh_now();
  clock_.advance(400s);
  devices_->set_failure(DeviceList::Mine, Reply::error(503, "maintenance"));
  devices_->set_devices(json::Value::array({device_entry("222222222", kHexB)}));
  refresh_now();
  EXPECT_EQ(requests("/v1/orgs/devices"), 1u) << "no second request after a failed first";
  EXPECT_EQ(lookup(account_, id(111111111), false, clock_), Lookup(HostKey{key_of(kHexA), true}));
  EXPECT_EQ(lookup(account_, id(222222222), true, clock_), Lookup(Unknown{})) << "still the old fill's age";
}

TEST_F(HostKeys, ARefreshGivesUpAfter2500MillisecondsAndLeavesTheCache) {
  auto logs = quillory_testing::capture_logs("quillory_app::account::host_keys");
  logs->take();
  const auto gave_up = [&] {
    const auto lines = logs->lines();
    return std::count(lines.begin(), lines.end(), "account: the device keys did not come in time");
  };
  devices_->set_devices(json::Value::array({device_entry("111111111", kHexA)}));
  refresh_now();
  clock_.advance(400s);
  devices_->set_slow(true);
  devices_->set_devices(json::Value::array({device_entry("222222222", kHexB)}));
  auto task = rt::spawn(runtime_, refresh(account_, clock_), "refresh");
  ASSERT_TRUE(double_->wait_for([](const auto& r) { return r.size() == 3; }));  // first fill's two, then this one
  ASSERT_TRUE(clock_.wait_for_timers(1));
  clock_.advance(2499ms);
  EXPECT_EQ(gave_up(), 0);
  clock_.advance(1ms);
  task.block();
  EXPECT_EQ(gave_up(), 1);
  EXPECT_EQ(lookup(account_, id(111111111), false, clock_), Lookup(HostKey{key_of(kHexA), true}));
  EXPECT_EQ(lookup(account_, id(222222222), true, clock_), Lookup(Unknown{}));
}

TEST_F(HostKeys, TheFirstRememberMakesATableDueForARefreshAndLaterOnesAdd) {
  remember(account_,
           json::Value::array({device_entry("111111111", kHexA, false, 6), device_entry("bad", kHexA)}),
           clock_);
  EXPECT_EQ(lookup(account_, id(111111111), true, clock_), Lookup(HostKey{key_of(kHexA), true}));
  EXPECT_EQ(lookup(account_, id(222222222), true, clock_), Lookup(Unknown{}))
      << "stamped 300 s ago: stale at once";
  EXPECT_EQ(lookup(account_, id(222222222), false, clock_), Lookup(Absent{}));
  EXPECT_EQ(double_->requests().size(), 0u) << "remember asks nothing";

  // A refresh replaces the table and stamps it now; a remember then only adds.
  devices_->set_devices(json::Value::array({device_entry("222222222", kHexB, true, 5)}));
  refresh_now();
  EXPECT_EQ(lookup(account_, id(111111111), true, clock_), Lookup(Absent{})) << "replaced by the refresh";
  remember(account_,
           json::Value::array({device_entry("333333333", kHexA), device_entry("222222222", kHexA, true, 6)}),
           clock_);
  EXPECT_EQ(lookup(account_, id(333333333), true, clock_), Lookup(HostKey{key_of(kHexA), true}));
  EXPECT_EQ(lookup(account_, id(222222222), true, clock_), Lookup(HostKey{key_of(kHexA), true}))
      << "the same id replaced";
  EXPECT_EQ(lookup(account_, id(444444444), true, clock_), Lookup(Absent{}))
      << "the refresh's fill time stays";
  remember(account_, json::Value::object(), clock_);  // not a list: nothing
  EXPECT_EQ(lookup(account_, id(333333333), false, clock_), Lookup(HostKey{key_of(kHexA), true}));
}

TEST_F(HostKeys, APeersKeyFindsItsDeviceAskingTheAccountOnlyWhenTheCacheIsEmptyOrOld) {
  const auto find = [&](const std::string& hex) {
    return runtime_.block_on(find_device(account_, key_of(hex), clock_));
  };
  devices_->set_devices(json::Value::array({device_entry("222222222", kHexB), device_entry("111111111", kHexA)}));
  EXPECT_EQ(device_with_key(account_, key_of(kHexA)), std::nullopt) << "nothing cached yet";
  EXPECT_EQ(find(kHexA), id(111111111));
  EXPECT_EQ(requests("/v1/devices"), 1u);
  EXPECT_EQ(find(kHexB), id(222222222));
  const std::string stranger(64, 'c');
  EXPECT_EQ(find(stranger), std::nullopt);
  EXPECT_EQ(requests("/v1/devices"), 1u) << "a young cache that lacks the key is the account's answer";
  // Old enough, a key it lacks is asked for once more.
  devices_->set_devices(json::Value::array({device_entry("333333333", stranger)}));
  clock_.advance(kFreshFor);
  EXPECT_EQ(find(stranger), id(333333333));
  EXPECT_EQ(requests("/v1/devices"), 2u);
  EXPECT_EQ(find(kHexA), std::nullopt) << "the refresh replaced the table";
  // Two devices with one key: the lower id.
  remember(account_, json::Value::array({device_entry("999999999", kHexB), device_entry("444444444", kHexB)}),
           clock_);
  EXPECT_EQ(device_with_key(account_, key_of(kHexB)), id(444444444));
}

TEST_F(HostKeys, SignedOutTheRefreshAsksNothing) {
  std::ofstream(dir_.path() / "account.json", std::ios::trunc) << R"({"guest": true})";
  account::load(account_, dir_.path() / "account.json");
  refresh_now();
  EXPECT_EQ(double_->requests().size(), 0u);
  EXPECT_EQ(lookup(account_, id(111111111), true, clock_), Lookup(Unknown{}));
}

}  // namespace
}  // namespace quillory::account::host_keys
QUILLORY_GCC12_COROUTINE_FRAMES_END
