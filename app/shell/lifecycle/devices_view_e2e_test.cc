// The whole app's Devices view: a device added in its address-book dialog with a password keeps
// that password in the backend (the tile's "Password" chip after a reload of the page), and
// Connect on that tile lets the viewer in with it, without a prompt and without asking the host;
// linking that guest machine for AI agents shows the guest's answer on its tile; a saved entry of a
// second app on the LAN shows online by the LAN beacon alone; a new name given in the device edit
// dialog reaches the account server; the KVM setup dialog installs onto a board and adds it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "core/crypto/primitives.h"
#include "desktop_helper/unix/host/api.h"
#include "testing/account/device_routes.h"
#include "testing/account/machine_routes.h"
#include "testing/kvm/board_double.h"
#include "testing/veth.h"

namespace {

using namespace quillory_base::short_names;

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
    EXPECT_EQ(body, json::Value({{"ids", {host_digits()}}})) << "presence was asked, and said no";
}

TEST_F(DevicesView, TheKvmSetupDialogInstallsOntoTheBoardAndAddsItToTheAccount) {
  namespace account = quillory_testing::account;
  namespace service_api = quillory_desktop_helper::unix::host::api;
  constexpr const char* kBoardPassword = "board-Pw-5Tq";
  // challenges carry the account server's own key, which proofs are made for
  routes_->proof()->advertise(std::nullopt);
  auto machines = account::install_machine_routes(*account_, {.session_token = "tok", .proofs = routes_->proof()});
  auto devices = account::install_device_routes(*account_, {.session_token = "tok"});
  auto board = quillory_testing::kvm::BoardDouble::start({.password = kBoardPassword});
  ASSERT_TRUE(board) << board.error();
  (*board)->set_check(R"({"error":null,"fps":30,"screen":[1920,1080]})");
  // what the service on the board proves to the account server with its machine key
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  const quillory_desktop_helper::unix::Secret machine{std::span<const std::uint8_t, 32>(raw)};
  quillory_base::rt::Runtime runtime{{.worker_threads = 1}};
  auto proof = runtime.block_on(service_api::proof(account_->url(), service_api::kKvmPurpose, machine));
  ASSERT_TRUE(proof) << (std::holds_alternative<quillory_desktop_helper::unix::host::ApiFailed>(proof.error())
                             ? std::get<quillory_desktop_helper::unix::host::ApiFailed>(proof.error()).text
                             : "removed");
  const auto board_key = quillory_base::text::hex_encode(quillory_core::crypto::x25519_base(machine.span()));
  (*board)->set_proof(json::Value{{"proof", *proof}, {"public_key", board_key}}.dump());
  // the package the board gets, from a file in place of the update server
  auto package = quillory_testing::kvm::stub_package();
  ASSERT_TRUE(package) << package.error();
  const auto package_file = tmp_.path() / "kvm-package.tgz";
  std::ofstream(package_file, std::ios::binary).write(reinterpret_cast<const char*>(package->data()), package->size());
  // once the board is registered, the account lists it
  auto kvm = account::device_entry("", board_key, true, 6);
  kvm["id"] = "dev-kvm-1";
  kvm["name"] = "Rack KVM";
  kvm["platform"] = "nanokvm";
  kvm["inventory"] = json::Value{
      {"cpu", "Cortex-A53"},
      {"memory_bytes", 8589934592LL},
      {"disks", json::Value::array({json::Value{
                    {"mount", "/"}, {"free_bytes", 6442450944LL}, {"total_bytes", 511101108224LL}}})}};
  account_->route("POST", "/v1/machines/kvm", [registered = account_->routed("POST", "/v1/machines/kvm"), devices,
                                                kvm](const account::Request& r) {
    auto reply = registered(r);
    if (reply.status == 200) devices->set_devices(json::Value::array({kvm}));
    return reply;
  });
  ASSERT_NO_FATAL_FAILURE(start_viewer({.env = {"QUILLORY_KVM_PACKAGE=" + package_file.string()}}));

  ASSERT_TRUE(viewer_->script("main", quillory_testing::record_events("kvm-progress", "__kvm", 9101)).contains("ok"));
  ASSERT_TRUE(click(*viewer_, "main", "[data-nav=\"devices\"]").contains("ok"));
  ASSERT_TRUE(click(*viewer_, "main", "[data-devices-view] [data-kvm-add]").contains("ok"));
  auto typed = wait_for(*viewer_, "main", std::string(R"(
    const dialog = document.querySelector('[data-testid="kvm-dialog"]'); if (!dialog) return null;
    const set = (sel, v) => { const f = dialog.querySelector(sel); f.value = v; f.dispatchEvent(new Event('input', { bubbles: true })); };
    set('#kvm-address', )") + nlohmann::json((*board)->host()).dump() + R"(); set('#kvm-user', 'admin');
    set('#kvm-password', )" + nlohmann::json(kBoardPassword).dump() + R"(); set('#kvm-name', 'Rack KVM');
    return true;
  )", 20);
  ASSERT_TRUE(typed.contains("ok")) << typed.dump() << logs();
  ASSERT_TRUE(click(*viewer_, "main", "[data-testid=\"kvm-dialog\"] [data-kvm-install]").contains("ok")) << logs();
  auto done = wait_for(*viewer_, "main", R"(
    const d = document.querySelector('[data-kvm-done]'); const e = document.querySelector('[data-kvm-error]');
    return d ? { done: d.textContent.trim(), video: d.querySelector('[data-kvm-video]')?.textContent.trim() ?? null }
             : e ? { error: e.textContent.trim() } : null;
  )", 240);
  ASSERT_TRUE(done.contains("ok") && done["ok"].contains("done")) << done.dump() << logs();
  EXPECT_TRUE(done["ok"]["done"].get<std::string>().starts_with("Rack KVM is a device of your account now.")) << done.dump();

  auto steps = viewer_->script("main", "return window.__kvm.map((e) => e.step).join(' ');");
  EXPECT_EQ(steps.value("ok", nlohmann::json()), "signin package install account start") << steps.dump();
  ASSERT_EQ(machines->posts().size(), 1u);
  EXPECT_TRUE(machines->posts().at(0).proof_ok);
  EXPECT_TRUE(machines->posts().at(0).body.contains(R"("name":"Rack KVM")")) << machines->posts().at(0).body;
  EXPECT_EQ(logs().find(kBoardPassword), std::string::npos);

  ASSERT_TRUE(click(*viewer_, "main", "[data-testid=\"kvm-dialog\"] [data-kvm-close]").contains("ok")) << done.dump();
  auto listed = wait_for(*viewer_, "main", R"(
    const t = document.querySelector('[data-account-device="dev-kvm-1"]');
    return t ? [t.querySelector('[data-name]').textContent.trim(), t.querySelector('[data-summary]')?.textContent.trim() ?? null] : null;
  )");
  EXPECT_EQ(listed.value("ok", nlohmann::json()), nlohmann::json::array({"Rack KVM", "Cortex-A53 · 8 GB · 6.4 GB free"}))
      << listed.dump() << done.dump() << logs();
  EXPECT_EQ(done["ok"].value("video", nlohmann::json()), "Video: 1920×1080 at 30 fps.") << done.dump();
}

TEST_F(DevicesView, ANameGivenInTheDeviceDialogReachesTheAccountAndShowsOnTheTile) {
  namespace account = quillory_testing::account;
  auto devices = account::install_device_routes(*account_, {.session_token = "tok"});
  auto desk = account::device_entry("123456789", std::string(64, 'a'), false);
  desk["id"] = "dev-desk";
  desk["name"] = "Desk PC";
  desk["platform"] = "linux";
  desk["current"] = false;
  devices->set_devices(json::Value::array({desk}));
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
  EXPECT_EQ(devices->devices().at(0)["name"], json::Value("Attic PC"));
  const auto targets = devices->targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/v1/devices/dev-desk"), 1) << "one rename, trimmed";
  EXPECT_EQ(viewer_->script("main", "return !!document.querySelector('[data-testid=\"device-dialog\"]');")
                .value("ok", nlohmann::json()),
            false);
}

}  // namespace
