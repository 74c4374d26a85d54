// The whole app's Devices view: a device added in its address-book dialog with a password keeps
// that password in the backend (the tile's "Password" chip after a reload of the page), and
// Connect on that tile lets the viewer in with it, without a prompt and without asking the host;
// linking that guest machine for AI agents shows the guest's answer on its tile.
#include <gtest/gtest.h>

#include <string>

#include "app/lifecycle/two_apps_test_support.h"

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

}  // namespace
