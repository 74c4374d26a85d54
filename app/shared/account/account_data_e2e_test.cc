// The page's account data in the whole app, signed in against the account
// double over HTTPS: the sync of the peers list (its base version, the
// merge after a 409, the second upload), the presence dots of the
// Connect view's recent devices, the Devices view's account devices
// with their state and the account's recent alerts, and wake from an offline
// device's tile reaching a receiver on the LAN (a peer network namespace);
// the vault note refusing a wrong account password and opening with the right one.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/account/account_double.h"
#include "testing/account/alert_routes.h"
#include "testing/account/data_routes.h"
#include "testing/account/device_routes.h"
#include "testing/account/page_script.h"
#include "testing/account/password_routes.h"
#include "testing/account/signed_in_app.h"
#include "testing/app_driver.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/netns_topology.h"
#include "testing/veth.h"
#include "base/short_names.h"

namespace {

namespace account = quillory_testing::account;
using namespace quillory_base::short_names;
using quillory_testing::AppDriver;
using quillory_testing::slurp;

constexpr const char* kToken = "sess-data-Qx7";
constexpr const char* kOnline = "123456789";   // online, says the account
constexpr const char* kOffline = "234567891";  // listed, offline
constexpr const char* kOther = "345678912";    // added by another computer meanwhile

// The longest the page's upload may take: its debounce and a round trip, with room.
constexpr std::chrono::seconds kUploadLimit{20};

json::Value peer(const char* id, const char* name, std::int64_t last) {
  return json::Value{{"id", id},      {"name", name},          {"cat", ""},
                     {"fav", false},  {"saved", false},        {"lastConnected", last},
                     {"gameConnected", nullptr}};
}

json::Value listed(const char* id, bool online) {
  auto d = account::device_entry(id, std::string(64, 'a'), online, 6);
  d["id"] = id;
  return d;
}

const std::string kUntil = std::string(account::kPageUntil) + R"(
  const dot = (id) => document.querySelector(`[data-recent="${id}"] [data-dot]`)?.dataset.dot ?? null;
)";

class AccountDataApp : public account::SignedInApp {
 protected:
  void SetUp() override {
    sign_in(kToken);
    if (HasFatalFailure()) return;
    devices_ = account::install_device_routes(*server_, {.session_token = kToken});
    devices_->set_devices(json::Value::array({listed(kOnline, true), listed(kOffline, false)}));
    data_ = account::install_data_routes(*server_, {.session_token = kToken});
    data_->set_item("peers", json::Value::array({peer(kOnline, "Studio", 1'700'000'000'000), peer(kOffline, "Attic", 1'600'000'000'000)}), 1);
  }

  // The PUTs of the peers list so far.
  std::vector<json::Value> peer_puts() const {
    std::vector<json::Value> out;
    const auto puts = data_->puts();
    const auto keys = data_->put_keys();
    for (std::size_t i = 0; i < puts.size(); ++i)
      if (keys[i] == "peers") out.push_back(puts[i]);
    return out;
  }
  static bool has_peer(const json::Value& list, const char* id) {
    if (!list.is_array()) return false;
    for (const auto& e : list)
      if (e.is_object() && e.contains("id") && e["id"] == json::Value(id)) return true;
    return false;
  }

  std::shared_ptr<account::DeviceRoutes> devices_;
  std::shared_ptr<account::DataRoutes> data_;
};

TEST_F(AccountDataApp, TheRecentDevicesShowThePresenceTheAccountAnswers) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto shown = a->script("main", std::string(kUntil) + R"(
    await until(() => dot(')" + kOnline + R"(') === 'on' && dot(')" + kOffline + R"(') !== null);
    return { online: dot(')" + kOnline + R"('), offline: dot(')" + kOffline + R"(') };
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["online"], "on") << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["offline"], "off");
  const auto asked = devices_->presence_bodies();
  ASSERT_FALSE(asked.empty());
  const auto ids = asked.back()["ids"];
  EXPECT_NE(std::find(ids.begin(), ids.end(), json::Value(kOnline)), ids.end()) << json::write(asked.back());
}

TEST_F(AccountDataApp, TheDevicesViewListsTheAccountsDevicesWithTheirStateAndTheRecentAlert) {
  auto alerts = account::install_alert_routes(*server_);
  const auto minutes_ago = [](int n) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::minutes(n));
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text);
  };
  alerts->set_alerts({{{"id", 7}, {"kind", "offline"}, {"created_at", minutes_ago(25)}, {"detail", {{"name", "Attic"}}}}});
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto shown = a->script("main", std::string(kUntil) + R"(
    document.querySelector('[data-nav="devices"]')?.click();
    const tile = (id) => [...document.querySelectorAll('[data-account-device]')].find((t) => t.querySelector('[data-id]')?.textContent.replace(/\s/g, '') === id);
    await until(() => tile(')" + kOnline + R"(') && tile(')" + kOffline + R"(') && document.querySelector('[data-alert]'));
    return { online: tile(')" + kOnline + R"(')?.dataset.online ?? null, offline: tile(')" + kOffline + R"(')?.dataset.online ?? null,
             alert: document.querySelector('[data-alert] [data-alert-title]')?.textContent ?? null,
             time: document.querySelector('[data-alert] time')?.textContent ?? null };
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["online"], "true") << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["offline"], "false");
  EXPECT_EQ(shown["ok"]["alert"], "Attic is offline");
  EXPECT_EQ(shown["ok"]["time"], "25 minutes ago");
}

TEST_F(AccountDataApp, WakeOnAnOfflineTileSendsTheMagicPacketOntoTheLan) {
  // The LAN: a veth from this namespace to a peer namespace, where a receiver
  // listens on the wake port.
  quillory_testing::Topology topo;
  const std::string peer_ns = topo.add_namespace("qwp");
  const std::string dev = "qw" + std::to_string(getpid() % 100000);
  quillory_testing::Veth lan(dev, "10.94.0.1/24", "10.94.0.3/24");
  ASSERT_NO_FATAL_FAILURE(quillory_testing::ip({"link", "set", dev + "p", "netns", peer_ns}));
  topo.exec(peer_ns, {"ip", "addr", "add", "10.94.0.2/24", "dev", dev + "p"});
  topo.exec(peer_ns, {"ip", "link", "set", dev + "p", "up"});
  int fd = -1;
  {
    quillory_testing::InNetns in(peer_ns);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(9);
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);

  json::Value devices = json::Value::array({listed(kOnline, true), listed(kOffline, false)});
  devices[1]["can_wake"] = true;
  devices_->set_devices(devices);
  devices_->set_wake_answer({{"macs", {"00:1a:2b:3c:4d:5e"}}, {"broadcasts", {"10.94.0.255"}}, {"helpers", 0}});
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto pressed = a->script("main", std::string(kUntil) + R"(
    document.querySelector('[data-nav="devices"]')?.click();
    const tile = () => [...document.querySelectorAll('[data-account-device]')].find((t) => t.querySelector('[data-id]')?.textContent.replace(/\s/g, '') === ')" + kOffline + R"(');
    await until(() => tile()?.querySelector('[data-wake]'));
    const wake = tile()?.querySelector('[data-wake]');
    if (!wake) return null;
    wake.click();
    return true;
  )");
  ASSERT_EQ(pressed.value("ok", nlohmann::json()), true) << pressed.dump() << slurp(a->output());

  // The packet of that card arrives in the peer namespace.
  std::string packet;
  ASSERT_TRUE(quillory_testing::eventually([&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return false;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) packet.assign(buf, static_cast<std::size_t>(n));
    return n > 0;
  }, std::chrono::seconds(30))) << slurp(a->output());
  ::close(fd);
  std::string want(6, '\xff');
  const std::string mac("\x00\x1a\x2b\x3c\x4d\x5e", 6);
  for (int i = 0; i < 16; ++i) want += mac;
  EXPECT_EQ(packet, want);
  const auto targets = devices_->targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), std::string("/v1/devices/") + kOffline + "/wake"), targets.end());
}

TEST_F(AccountDataApp, TheVaultNoteRefusesAWrongPasswordAndOpensWithTheRightOne) {
  // The account's vault key record, sealed under the account password elsewhere.
  std::ifstream in(QUILLORY_VAULT_TESTDATA "/records.json");
  std::stringstream content;
  content << in.rdbuf();
  auto records = json::parse(content.str());
  ASSERT_TRUE(records) << "records.json";
  const std::string password = (*records)["password"].get<std::string>();
  data_->set_item("vault_key", (*records)["key_record"], 1);
  auto passwords = account::install_password_routes(*server_, data_, {.session_token = kToken, .password = password});
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  const auto submit = [&](const std::string& typed) {
    return a->script("main", std::string(kUntil) + R"(
      document.querySelector('[data-nav="devices"]')?.click();
      await until(() => document.querySelector('[data-vault-password]'));
      const field = document.querySelector('[data-vault-password]');
      if (!field) return null;
      document.querySelector('[data-vault-error]')?.remove();
      field.value = )" + nlohmann::json(typed).dump() + R"(;
      field.dispatchEvent(new Event('input', { bubbles: true }));
      await until(() => !document.querySelector('[data-vault-open]')?.disabled);
      document.querySelector('[data-vault-open]').click();
      await until(() => document.querySelector('[data-vault-error]') || !document.querySelector('[data-vault-note]'));
      return { note: !!document.querySelector('[data-vault-note]'),
               error: document.querySelector('[data-vault-error]')?.textContent.trim() ?? null };
    )");
  };

  auto wrong = submit("wrong " + password);
  ASSERT_TRUE(wrong.contains("ok")) << wrong.dump() << slurp(a->output());
  EXPECT_EQ(wrong["ok"]["error"], "The account password is not correct.") << wrong.dump() << slurp(a->output());
  EXPECT_EQ(wrong["ok"]["note"], true);

  auto right = submit(password);
  ASSERT_TRUE(right.contains("ok")) << right.dump() << slurp(a->output());
  EXPECT_EQ(right["ok"]["note"], false) << right.dump() << slurp(a->output());
  EXPECT_EQ(right["ok"]["error"], nullptr);
  EXPECT_EQ(slurp(a->output()).find(password), std::string::npos) << "the password in no log";
}

TEST_F(AccountDataApp, AnUploadOverAnotherVersionMergesAndUploadsOnceMore) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  // The page has the account's list once its recent devices show it.
  auto loaded = a->script("main", std::string(kUntil) + R"(
    return !!await until(() => document.querySelector(`[data-recent=")" + kOnline + R"("] [data-save-recent]`));
  )");
  ASSERT_EQ(loaded, nlohmann::json({{"ok", true}})) << loaded.dump() << slurp(a->output());
  // Whatever the page uploaded so far, it holds the version it last saw.
  const auto before = peer_puts().size();
  const auto seen = data_->item("peers")["version"].get<std::int64_t>();
  // Another computer writes the list meanwhile; then a local change here.
  data_->set_item("peers", json::Value::array({peer(kOnline, "Studio", 1'700'000'000'000), peer(kOther, "Den", 1'650'000'000'000)}),
                  seen + 1);
  auto saved = a->script("main", std::string(kUntil) + R"(
    document.querySelector(`[data-recent=")" + kOnline + R"("] [data-save-recent]`).click();
    return true;
  )");
  ASSERT_EQ(saved, nlohmann::json({{"ok", true}})) << saved.dump();
  ASSERT_TRUE(server_->wait_for([&](const auto&) { return peer_puts().size() >= before + 2; }, kUploadLimit))
      << slurp(a->output());
  const auto puts = peer_puts();
  const auto& stale = puts[before];
  const auto& merged = puts[before + 1];
  EXPECT_EQ(stale["base_version"], seen) << json::write(stale);
  EXPECT_EQ(merged["base_version"], seen + 1) << json::write(merged);
  EXPECT_TRUE(has_peer(merged["value"], kOther)) << "the server's entry is merged in: " << json::write(merged);
  EXPECT_TRUE(has_peer(merged["value"], kOnline));
  EXPECT_EQ(data_->item("peers")["version"], seen + 2);
  EXPECT_EQ(peer_puts().size(), before + 2) << "one upload after the merge";
}

}  // namespace
