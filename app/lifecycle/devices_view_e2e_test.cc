// The whole app's Devices view: a device added in its address-book dialog with a password keeps
// that password in the backend (the tile's "Password" chip after a reload of the page), and
// Connect on that tile lets the viewer in with it, without a prompt and without asking the host;
// linking that guest machine for AI agents shows the guest's answer on its tile; a saved entry of a
// second app on the LAN shows online by the LAN beacon alone; a new name given in the device edit
// dialog reaches the account server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "app/lifecycle/two_apps_test_support.h"
#include "testing/account/device_routes.h"
#include "testing/veth.h"

namespace {

using quillory_testing::click;
using quillory_testing::slurp;
using quillory_testing::wait_for;

class DevicesView : public quillory_testing::TwoApps {};

// Fills the address-book dialog of the main window as typed: name, id and password; then saves.
std::string fill_entry(const std::string& name, const std::string& id, const std::string& password) {
  return "const dialog = document.querySelector('[data-testid=\"entry-dialog\"]'); if (!dialog) return null;"
         "const set = (sel, v) => { const f = dialog.querySelector(sel); f.value = v; f.dispatchEvent(new Event('input', { bubbles: true })); };"
         "set('#entry-name', " + nlohmann::json(name).dump() + "); set('#entry-id', " + nlohmann::json(id).dump() + ");"
         "set('#entry-password', " + nlohmann::json(password).dump() + ");"
         "setTimeout(() => dialog.querySelector('[data-save]').click(), 0); return true;";
}

TEST_F(DevicesView, APasswordSavedInTheAddressBookDialogShowsAfterAReloadAndConnectsWithoutAPrompt) {
  constexpr const char* kPassword = "devices view 4Kq";
  ASSERT_NO_FATAL_FAILURE(start_guest_host(kPassword));
  ASSERT_NO_FATAL_FAILURE(start_viewer());
  std::string digits;
  for (char c : host_id_)
    if (c != ' ') digits += c;
  const std::string tile = "[data-entry=\"" + digits + "\"]";

  ASSERT_TRUE(click(*viewer_, "main", "[data-nav=\"devices\"]").contains("ok"));
  ASSERT_TRUE(click(*viewer_, "main", "[data-devices-view] [data-add-device]").contains("ok"));
  ASSERT_TRUE(wait_for(*viewer_, "main", fill_entry("Helper PC", host_id_, kPassword), 20).contains("ok")) << logs();
  auto listed = wait_for(*viewer_, "main", "return document.querySelector('" + tile + " [data-name]')?.textContent ?? null;");
  ASSERT_EQ(listed.value("ok", nlohmann::json()), "Helper PC") << listed.dump() << logs();

  // the chip comes from the backend's list of saved passwords, read again by the reloaded page
  viewer_->script("main", "window.__reloading = true; setTimeout(() => location.reload(), 0); return true;");
  auto reloaded = wait_for(*viewer_, "main", "return !window.__reloading && document.documentElement.dataset.boot === 'done';");
  ASSERT_TRUE(reloaded.contains("ok")) << reloaded.dump() << logs();
  ASSERT_TRUE(click(*viewer_, "main", "[data-nav=\"devices\"]").contains("ok")) << logs();
  auto chip = wait_for(*viewer_, "main", "return document.querySelector('" + tile + " [data-chip=\"password\"]')?.textContent.trim() ?? null;");
  ASSERT_EQ(chip.value("ok", nlohmann::json()), "Password") << chip.dump() << logs();

  ASSERT_TRUE(click(*viewer_, "main", tile + " [data-connect]").contains("ok"));
  auto active = wait_for(*viewer_, "main", "return !!document.querySelector('[data-tab][data-phase=\"active\"]');");
  EXPECT_EQ(active.value("ok", nlohmann::json()), true)
      << viewer_->script("main", "return { tabs: [...document.querySelectorAll('[data-tab]')].map((t) => t.dataset.tab + ':' + (t.dataset.phase ?? '')),"
                                 " flash: document.querySelector('[data-flash]')?.textContent ?? null };").dump()
      << logs();
  EXPECT_EQ(viewer_->script("main", "return !!document.querySelector('[data-password-prompt]');").value("ok", nlohmann::json()),
            false);
  for (int window = 0; window < 8; window++)
    EXPECT_FALSE(host_->script("approve-" + std::to_string(window), "return true;").contains("ok")) << window;
  EXPECT_EQ(logs().find(kPassword), std::string::npos);
}

TEST_F(DevicesView, LinkingAGuestMachineForAiAgentsShowsTheGuestsAnswerOnItsTile) {
  constexpr const char* kPassword = "devices link 8Wp";
  account_->route("POST", "/v1/guest-machines/token", [](const quillory_testing::account::Request& r) {
    if (!r.bears("tok")) return quillory_testing::account::Reply::error(401, "Sign in again.");
    return quillory_testing::account::Reply::json({{"token", "claim-9"}});
  });
  ASSERT_NO_FATAL_FAILURE(start_guest_host(kPassword));
  ASSERT_NO_FATAL_FAILURE(start_viewer());
  const std::string tile = "[data-entry=\"" + host_digits() + "\"]";

  ASSERT_TRUE(click(*viewer_, "main", "[data-nav=\"devices\"]").contains("ok"));
  ASSERT_TRUE(click(*viewer_, "main", "[data-devices-view] [data-add-device]").contains("ok"));
  ASSERT_TRUE(wait_for(*viewer_, "main", fill_entry("Guest PC", host_id_, kPassword), 20).contains("ok")) << logs();
  ASSERT_TRUE(click(*viewer_, "main", tile + " [data-ai-link]").contains("ok")) << logs();

  // AI agent control is off on the guest: its refusal is the tile's text.
  auto shown = wait_for(*viewer_, "main", "return document.querySelector('" + tile + " [data-link-error]')?.textContent.trim() ?? null;");
  EXPECT_EQ(shown.value("ok", nlohmann::json()),
            "AI agent control is off on this computer. The person at the computer must turn it on first.")
      << shown.dump() << logs();
  EXPECT_EQ(logs().find(kPassword), std::string::npos);
}

TEST_F(DevicesView, ASavedEntryOfASecondAppOnTheLanShowsOnlineByItsBeacon) {
  // A LAN inside the test's namespace, with a way out for the beacon's group, before either app starts.
  quillory_testing::Veth lan("qd" + std::to_string(getpid() % 100000), "10.89.4.1/24", "10.89.4.2/24");
  ASSERT_NO_FATAL_FAILURE(quillory_testing::ip({"route", "add", "default", "via", "10.89.4.2"}));
  // the account knows no device online: the online state comes from the LAN alone
  auto devices = quillory_testing::account::install_device_routes(*account_, {.session_token = "tok"});
  ASSERT_NO_FATAL_FAILURE(start_both());
  const std::string tile = "[data-entry=\"" + host_digits() + "\"]";

  auto heard = wait_for(*viewer_, "main", R"(
    const r = JSON.parse(await window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({ cmd: 'lan_devices', args: {} })));
    return (r.ok ?? []).some((d) => String(d.id).replace(/\D/g, '') === )" + nlohmann::json(host_digits()).dump() + R"() ? r.ok : null;
  )");
  ASSERT_TRUE(heard.contains("ok")) << heard.dump() << logs();

  ASSERT_TRUE(click(*viewer_, "main", "[data-nav=\"devices\"]").contains("ok"));
  ASSERT_TRUE(click(*viewer_, "main", "[data-devices-view] [data-add-device]").contains("ok"));
  ASSERT_TRUE(wait_for(*viewer_, "main", fill_entry("LAN PC", host_id_, ""), 20).contains("ok")) << logs();
  auto online = wait_for(*viewer_, "main", "const t = document.querySelector('" + tile +
                                               "'); return t?.dataset.online === 'true' ? t.querySelector('[data-name]').textContent.trim() : null;");
  EXPECT_EQ(online.value("ok", nlohmann::json()), "LAN PC") << online.dump() << heard.dump() << logs();
  for (const auto& body : devices->presence_bodies())
    EXPECT_EQ(body, quillory_testing::account::json::Value({{"ids", {host_digits()}}})) << "presence was asked, and said no";
}

TEST_F(DevicesView, ANameGivenInTheDeviceDialogReachesTheAccountAndShowsOnTheTile) {
  namespace account = quillory_testing::account;
  auto devices = account::install_device_routes(*account_, {.session_token = "tok"});
  auto desk = account::device_entry("123456789", std::string(64, 'a'), false);
  desk["id"] = "dev-desk";
  desk["name"] = "Desk PC";
  desk["platform"] = "linux";
  desk["current"] = false;
  devices->set_devices(account::json::Value::array({desk}));
  ASSERT_NO_FATAL_FAILURE(start_viewer());
  const std::string tile = "[data-account-device=\"dev-desk\"]";
  const std::string name = "return document.querySelector('" + tile + " [data-name]')?.textContent.trim() ?? null;";

  ASSERT_TRUE(click(*viewer_, "main", "[data-nav=\"devices\"]").contains("ok"));
  ASSERT_EQ(wait_for(*viewer_, "main", name).value("ok", nlohmann::json()), "Desk PC") << logs();
  ASSERT_TRUE(click(*viewer_, "main", tile + " [data-edit]").contains("ok")) << logs();
  auto saved = wait_for(*viewer_, "main", R"(
    const dialog = document.querySelector('[data-testid="device-dialog"]'); if (!dialog) return null;
    const field = dialog.querySelector('#device-name');
    field.value = '  Attic PC  '; field.dispatchEvent(new Event('input', { bubbles: true }));
    setTimeout(() => dialog.querySelector('[data-save]').click(), 0); return true;
  )", 20);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << logs();

  // the tile shows the name the account server keeps, read again after the save
  auto shown = wait_for(*viewer_, "main", "const n = document.querySelector('" + tile +
                                              " [data-name]')?.textContent.trim(); return n === 'Attic PC' ? n : null;");
  EXPECT_EQ(shown.value("ok", nlohmann::json()), "Attic PC") << shown.dump() << logs();
  EXPECT_EQ(devices->devices().at(0)["name"], account::json::Value("Attic PC"));
  const auto targets = devices->targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/v1/devices/dev-desk"), 1) << "one rename, trimmed";
  EXPECT_EQ(viewer_->script("main", "return !!document.querySelector('[data-testid=\"device-dialog\"]');")
                .value("ok", nlohmann::json()),
            false);
}

}  // namespace
