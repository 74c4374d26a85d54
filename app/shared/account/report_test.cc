// The device report against the account double: the card, forced and
// ordinary reports, the consent check, the background and hourly reports.
#include "app/shared/account/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/shared/account/api.h"
#include "app/shared/account/session.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "base/version.h"
#include "core/connection/node.h"
#include "core/crypto/identity.h"
#include "testing/account/account_app.h"
#include "testing/env.h"
#include "testing/log_capture.h"
#include "testing/relay/relay_double.h"

namespace {

namespace account = quillory::account;
using namespace quillory_base::short_names;
using quillory_testing::ScopedEnv;
using quillory_testing::SecretWatch;
using quillory_testing::account::AccountApp;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::Reply;

class DeviceReport : public testing::Test {
 protected:
  void SetUp() override { app.set_signed_in(); }

  std::expected<void, account::CmdError> report(bool force) {
    return app.runtime->block_on(account::report_device(app.account, app.state, force));
  }
  std::size_t puts() const { return app.device->puts().size(); }
  std::string local_name() {
    std::lock_guard lock(app.state.config_mu);
    return app.state.config.device_name;
  }
  // Another computer of the account renames this device at the account, with
  // the same call the Devices view makes there.
  void rename_from_elsewhere(const std::string& name) {
    auto renamed = app.runtime->block_on(account::api::call(quillory_base::net::http::Method::Patch,
                                                            app.server->url(), "/v1/devices/dev-1",
                                                            account::Secret(kSessionToken), json::Value{{"name", name}}));
    ASSERT_TRUE(renamed) << renamed.error().text();
    ASSERT_EQ(app.device->record()["name"], name);
  }
  std::optional<json::Value> last_report() {
    return app.account.with_inner([](const account::Inner& in) { return in.last_report; });
  }

  SecretWatch watch{{kSessionToken}};
  ScopedEnv v6{"QUILLORY_V6", std::nullopt};
  AccountApp app;
};

std::vector<std::string> keys_in_order(const std::string& object_text) {
  auto v = json::parse(object_text);
  std::vector<std::string> keys;
  for (const auto& [k, value] : v->items()) keys.push_back(k);
  return keys;
}

TEST_F(DeviceReport, TheCardDescribesThisDeviceWithItsKeysInOrder) {
  const json::Value card = app.runtime->block_on(account::device_report(app.account, app.state));
  EXPECT_EQ(keys_in_order(card.dump()), (std::vector<std::string>{"allow_agent", "allow_shell", "app_version",
                                                                   "inventory", "name", "platform", "protocol",
                                                                   "public_key", "wake"}));
  EXPECT_EQ(card["name"], "Studio");
  EXPECT_EQ(card["platform"], "linux");
  EXPECT_EQ(card["app_version"], quillory_base::kVersion);
  EXPECT_EQ(card["protocol"], 6);
  EXPECT_EQ(card["allow_agent"], false);
  EXPECT_EQ(card["allow_shell"], false);
  const auto key = card["public_key"].get<std::string>();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(quillory_base::text::hex_encode(*quillory_base::text::hex_decode(key)), key);  // lower-case hex
  // This test's namespace has loopback only: nothing to wake it by.
  EXPECT_EQ(card["wake"], json::Value({{"macs", json::Value::array()}, {"broadcasts", json::Value::array()}}));
  EXPECT_EQ(card["inventory"]["hostname"], "fixture");
  EXPECT_EQ(card["inventory"]["disks"].size(), 1u);

  app.account.with_inner([](account::Inner& in) {
    in.file.allow_agent = true;
    in.file.allow_shell = true;
  });
  account::set_relay_id(app.account, "123456789");
  const json::Value later = app.runtime->block_on(account::device_report(app.account, app.state));
  EXPECT_EQ(later["relay_id"], "123456789");
  EXPECT_EQ(later["allow_agent"], true);
  EXPECT_EQ(later["allow_shell"], true);
  app.lent->settle();
}

TEST_F(DeviceReport, WithoutARecordedRelayIdTheNodesOwnIsTaken) {
  namespace node = quillory_core::connection::node;
  auto relay = quillory_testing::relay::RelayDouble::start({.first_id = 234'567'890});
  ASSERT_TRUE(relay) << relay.error();
  auto bound = node::Node::bind_with_identity_creds(
      *app.runtime, node::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), (*relay)->addr(),
      quillory_core::crypto::Identity::generate(), {}, "report-test", quillory_core::config::NetworkMode::Auto);
  ASSERT_TRUE(bound) << bound.error().message();
  std::shared_ptr<node::Node> n = std::move(*bound);
  EXPECT_FALSE(app.runtime->block_on(account::device_report(app.account, app.state)).contains("relay_id"));  // not registered yet
  auto id = app.runtime->block_on(n->register_at_relay());
  ASSERT_TRUE(id);
  {
    std::lock_guard lock(app.state.node_mu);
    app.state.node = n;
  }
  EXPECT_EQ(app.runtime->block_on(account::device_report(app.account, app.state))["relay_id"], "234567890");
  {
    std::lock_guard lock(app.state.node_mu);
    app.state.node.reset();
  }
  n.reset();
}

TEST_F(DeviceReport, AForcedReportIsAlwaysSentAnOrdinaryOneOnlyWhenTheCardChanged) {
  ASSERT_TRUE(report(false));  // nothing accepted yet
  ASSERT_EQ(puts(), 1u);
  const auto first = app.device->puts().at(0);
  EXPECT_EQ(first.proof_ok, true);
  ASSERT_TRUE(last_report());
  EXPECT_FALSE(last_report()->contains("proof"));
  json::Value sent_card = first.body;
  sent_card.erase("proof");
  EXPECT_EQ(*last_report(), sent_card);

  const auto challenges = app.proofs->issued();
  const auto requests = app.server->requests().size();
  ASSERT_TRUE(report(false));
  EXPECT_EQ(app.server->requests().size(), requests);  // no request at all, not even for a proof
  EXPECT_EQ(app.proofs->issued(), challenges);

  ASSERT_TRUE(report(true));
  EXPECT_EQ(puts(), 2u);
  EXPECT_EQ(app.device->puts().at(1).proof_ok, true);

  {
    std::lock_guard lock(app.state.config_mu);
    app.state.config.device_name = "Studio 2";
  }
  ASSERT_TRUE(report(false));
  EXPECT_EQ(puts(), 3u);
  EXPECT_EQ(app.device->puts().at(2).body["name"], "Studio 2");
}

// A name given at the account from another computer stands: the reports of
// this device that follow leave it there, and this device takes it. A name
// given here that the account did not get by its own rename goes with the
// next report.
TEST_F(DeviceReport, ANameGivenAtTheAccountSurvivesTheReportsThatFollow) {
  ASSERT_TRUE(report(true));  // the account learns this device: "Studio", id dev-1
  ASSERT_EQ(app.device->record()["name"], "Studio");
  ASSERT_NO_FATAL_FAILURE(rename_from_elsewhere("Atelier"));
  app.forget_events();

  ASSERT_TRUE(report(true));  // as the account link makes on each connection
  EXPECT_EQ(app.device->record()["name"], "Atelier");
  EXPECT_FALSE(app.device->puts().back().body.contains("name"));
  EXPECT_EQ(local_name(), "Atelier");
  const auto events = app.events();
  EXPECT_NE(std::find(events.begin(), events.end(), std::pair<std::string, std::string>{"device-name", R"("Atelier")"}),
            events.end());
  ASSERT_TRUE(report(true));
  EXPECT_EQ(app.device->record()["name"], "Atelier");
  const auto sent = puts();
  ASSERT_TRUE(report(false));  // nothing changed since
  EXPECT_EQ(puts(), sent);

  app.device->set_patch_failure(Reply::error(503, "maintenance"));
  {
    std::lock_guard lock(app.state.config_mu);
    app.state.config.device_name = "Loft";
  }
  account::config_changed(app.account, /*name_changed=*/true);  // its rename does not get through
  app.lent->settle();
  ASSERT_EQ(app.device->record()["name"], "Atelier");
  ASSERT_TRUE(report(false));
  EXPECT_EQ(puts(), sent + 1);
  EXPECT_EQ(app.device->puts().back().body["name"], "Loft");
  EXPECT_EQ(app.device->record()["name"], "Loft");
}

// A report names this device only where the name may be news to the
// account; otherwise the name the account has stands.
TEST_F(DeviceReport, AReportSendsTheNameOnlyWhereTheAccountMayNotHaveIt) {
  const struct {
    const char* what;
    std::optional<std::string> device_id;
    std::optional<json::Value> record;  // the account's last record of this device
    bool named;
  } cases[] = {
      {"not known to the account yet", std::nullopt, std::nullopt, true},
      {"known, its record not seen since the start", "dev-1", std::nullopt, false},
      {"the account's name", "dev-1", json::Value{{"id", "dev-1"}, {"name", "Studio"}}, false},
      {"the account's name with blanks", "dev-1", json::Value{{"id", "dev-1"}, {"name", " Studio\t"}}, false},
      {"renamed here, not at the account", "dev-1", json::Value{{"id", "dev-1"}, {"name", "Attic"}}, true},
      {"a record without a name", "dev-1", json::Value{{"id", "dev-1"}}, true},
      {"a name that is no text", "dev-1", json::Value{{"id", "dev-1"}, {"name", 7}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app.account.with_inner([&](account::Inner& in) {
      in.file.device_id = c.device_id;
      in.device = c.record;
    });
    ASSERT_TRUE(report(true));
    const json::Value sent = app.device->puts().back().body;
    EXPECT_EQ(sent.contains("name"), c.named);
    if (c.named) EXPECT_EQ(sent["name"], "Studio");
    EXPECT_TRUE(sent.contains("public_key"));
    EXPECT_EQ((*last_report())["name"], "Studio");  // what is compared is the whole card
    EXPECT_EQ(app.device->record()["name"], "Studio");
  }
}

TEST_F(DeviceReport, BootTimeAndFreeSpaceWithinTheirRoundingKeepTheCardEqual) {
  app.set_boot_time(1'699'999'980);  // a whole minute
  app.set_free_bytes(10 * AccountApp::kGiB);
  ASSERT_TRUE(report(false));
  app.set_boot_time(1'700'000'039);  // the same minute, read a minute less a second later
  app.set_free_bytes(11 * AccountApp::kGiB - 1);
  ASSERT_TRUE(report(false));
  EXPECT_EQ(puts(), 1u);

  app.set_free_bytes(11 * AccountApp::kGiB);
  ASSERT_TRUE(report(false));
  EXPECT_EQ(puts(), 2u);
  app.set_boot_time(1'700'000'040);
  ASSERT_TRUE(report(false));
  EXPECT_EQ(puts(), 3u);
}

TEST_F(DeviceReport, TheServerKeepingAConsentOffGetsExactlyOneMorePutWithoutAProof) {
  const auto device = [](json::Value members) { return Reply::json(json::Value{{"device", std::move(members)}}); };
  struct Case {
    const char* name;
    bool agent, shell;          // the local switches
    std::vector<Reply> answers;  // the double's answers, in order
    std::size_t puts;
  };
  const std::vector<Case> cases = {
      {"agent withheld twice", true, false,
       {device({{"id", "dev-1"}, {"allow_agent", false}}), device({{"id", "dev-1"}, {"allow_agent", false}})}, 2},
      {"shell withheld once", true, true,
       {device({{"id", "dev-1"}, {"allow_agent", true}, {"allow_shell", false}})}, 2},
      {"no device in the answer", true, true, {Reply::json(json::Value::object())}, 1},
      {"a switch that is no bool", true, false, {device({{"id", "dev-1"}, {"allow_agent", "false"}})}, 1},
      {"the switch missing", true, false, {device({{"id", "dev-1"}})}, 1},
      {"off here and there", false, false, {device({{"id", "dev-1"}, {"allow_agent", false}})}, 1},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.account.with_inner([&](account::Inner& in) {
      in.file.allow_agent = c.agent;
      in.file.allow_shell = c.shell;
    });
    app.device->script(c.answers);
    ASSERT_TRUE(report(true));
    const auto all = app.device->puts();
    ASSERT_EQ(all.size() - before, c.puts);
    EXPECT_TRUE(all[before].body.contains("proof"));
    if (c.puts == 2) {
      EXPECT_FALSE(all[before + 1].body.contains("proof"));
      json::Value card = all[before].body;
      card.erase("proof");
      EXPECT_EQ(all[before + 1].body, card);
      EXPECT_EQ(*last_report(), card);
    }
    before = all.size();
    app.device->script({});
  }
}

TEST_F(DeviceReport, AnAnswerWithoutADeviceChangesNothingHere) {
  app.device->script({Reply::json(json::Value{{"ok", true}})});
  ASSERT_TRUE(report(true));
  EXPECT_EQ(puts(), 1u);
  EXPECT_TRUE(account::status(app.account).device.is_null());
  EXPECT_TRUE(app.events().empty());  // device_changed(null) is ignored: no "account" either

  app.device->script({Reply::json(json::Value{{"device", {{"id", "dev-9"}, {"name", "Studio"}}}})});
  ASSERT_TRUE(report(true));
  EXPECT_EQ(account::status(app.account).device, json::Value({{"id", "dev-9"}, {"name", "Studio"}}));
  EXPECT_EQ(account::snapshot(app.account).device_id, "dev-9");
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"account"}));
}

TEST_F(DeviceReport, AFailedReportKeepsLastReportSoTheNextOrdinaryOneIsSent) {
  app.device->set_put_failure(Reply::error(503, "maintenance"));
  auto failed = report(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 503);
  EXPECT_EQ(failed.error().detail, "maintenance");
  EXPECT_FALSE(last_report());

  // The second PUT of a consent check failing counts the same.
  app.device->set_put_failure(std::nullopt);
  app.account.with_inner([](account::Inner& in) { in.file.allow_agent = true; });
  app.device->script({Reply::json(json::Value{{"device", {{"allow_agent", false}}}}), Reply::error(502, "proxy")});
  failed = report(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail, "proxy");
  EXPECT_FALSE(last_report());
  EXPECT_TRUE(account::allow_agent(app.account));  // the first answer was not applied

  ASSERT_TRUE(report(false));
  EXPECT_EQ(puts(), 4u);
  EXPECT_TRUE(last_report());
}

TEST_F(DeviceReport, WithoutAProofTheReportGoesWithout) {
  app.proofs->set_failure(Reply::error(500, "no challenges today"));
  ASSERT_TRUE(report(true));
  ASSERT_EQ(puts(), 1u);
  EXPECT_FALSE(app.device->puts().at(0).body.contains("proof"));
}

TEST_F(DeviceReport, ABackgroundReportLogsItsFailureAndNothingGoesWhileSignedOut) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  logs->take();
  app.device->set_put_failure(Reply::error(503, "maintenance"));
  account::report_device_later(app.account, false);
  app.lent->settle();
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"account: cannot update this device (error: maintenance)"}));

  app.set_account(R"("guest": true)");
  account::report_device_later(app.account, true);
  app.lent->settle();
  EXPECT_EQ(puts(), 1u);
}

TEST_F(DeviceReport, ANewRelayIdIsReportedOnceWhileSignedIn) {
  account::set_relay_id(app.account, "123456789");
  account::set_relay_id(app.account, "123456789");
  app.lent->settle();
  EXPECT_EQ(puts(), 1u);
  account::set_relay_id(app.account, "987654321");
  app.lent->settle();
  ASSERT_EQ(puts(), 2u);
  EXPECT_EQ(app.device->puts().at(1).body["relay_id"], "987654321");

  app.set_account(R"("guest": true)");
  account::set_relay_id(app.account, "111111111");
  app.lent->settle();
  EXPECT_EQ(puts(), 2u);  // signed out: only recorded
  EXPECT_EQ(account::relay_id(app.account), "111111111");
}

TEST_F(DeviceReport, TheHourlyReportSkipsItsFirstTickAndIsSilentWhileSignedOut) {
  account::spawn_hourly_report(app.account);
  ASSERT_TRUE(app.clock.wait_for_timers(1));
  app.lent->settle();
  EXPECT_EQ(puts(), 0u);  // the tick at the start is skipped

  app.set_account(R"("guest": true)");
  app.clock.advance(account::kHourlyReport);
  ASSERT_TRUE(app.clock.wait_for_timers(1));  // asleep again: the tick's work has started
  app.lent->settle();
  EXPECT_EQ(puts(), 0u);

  app.set_signed_in();
  app.clock.advance(account::kHourlyReport);
  ASSERT_TRUE(app.clock.wait_for_timers(1));
  app.lent->settle();
  EXPECT_EQ(puts(), 1u);

  app.clock.advance(account::kHourlyReport);  // an ordinary report: nothing changed
  ASSERT_TRUE(app.clock.wait_for_timers(1));
  app.lent->settle();
  EXPECT_EQ(puts(), 1u);
}

TEST_F(DeviceReport, SavedSettingsRenameOrReport) {
  // A new name without a device id yet: a forced report instead.
  account::config_changed(app.account, /*name_changed=*/true);
  app.lent->settle();
  EXPECT_EQ(puts(), 1u);
  EXPECT_TRUE(app.device->patches().empty());
  ASSERT_EQ(account::snapshot(app.account).device_id, "dev-1");

  {
    std::lock_guard lock(app.state.config_mu);
    app.state.config.device_name = "  Attic  ";
  }
  account::config_changed(app.account, /*name_changed=*/true);
  app.lent->settle();
  ASSERT_EQ(app.device->patches().size(), 1u);
  EXPECT_EQ(app.device->patches().at(0).id, "dev-1");
  EXPECT_EQ(app.device->patches().at(0).body, json::Value({{"name", "Attic"}}));
  EXPECT_EQ(account::status(app.account).device["name"], "Attic");
  EXPECT_EQ(puts(), 1u);

  account::config_changed(app.account, /*name_changed=*/false);  // other settings: an ordinary report
  app.lent->settle();
  EXPECT_EQ(puts(), 2u);

  auto logs = quillory_testing::capture_logs("quillory_app::account");
  logs->take();
  app.device->set_patch_failure(Reply::error(409, "name taken"));
  account::config_changed(app.account, true);
  app.lent->settle();
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"account: cannot rename this device (error: name taken)"}));

  app.set_account(R"("guest": true)");
  account::config_changed(app.account, true);
  account::config_changed(app.account, false);
  app.lent->settle();
  EXPECT_EQ(app.device->patches().size(), 2u);
  EXPECT_EQ(puts(), 2u);
}

TEST(ConsentContradicted, OnlyABooleanFalseAgainstAnOn) {
  const json::Value on{{"allow_agent", true}, {"allow_shell", true}};
  const json::Value off{{"allow_agent", false}, {"allow_shell", false}};
  const auto answer = [](json::Value d) { return json::Value{{"device", std::move(d)}}; };
  EXPECT_TRUE(account::consent_contradicted(on, answer({{"allow_agent", false}})));
  EXPECT_TRUE(account::consent_contradicted(on, answer({{"allow_shell", false}, {"allow_agent", true}})));
  EXPECT_FALSE(account::consent_contradicted(on, answer({{"allow_agent", true}, {"allow_shell", true}})));
  EXPECT_FALSE(account::consent_contradicted(on, answer({{"allow_agent", 0}})));
  EXPECT_FALSE(account::consent_contradicted(on, answer(json::Value())));
  EXPECT_FALSE(account::consent_contradicted(on, json::Value::array()));
  EXPECT_FALSE(account::consent_contradicted(off, answer({{"allow_agent", false}, {"allow_shell", false}})));
  EXPECT_FALSE(account::consent_contradicted(json::Value{{"allow_agent", "yes"}}, answer({{"allow_agent", false}})));
}

}  // namespace
