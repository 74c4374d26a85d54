// Two whole apps through a restart of the host: the viewer, connected with the host's connect
// password that it saved, asks the host from the session menu to restart its computer. The host
// accepts and runs its restart program (a stub here, in a mount namespace of the host app's own);
// the test then kills the host app as the computer going down would and starts it again. The
// viewer's restart notice waits through all of it and, with no presence from the account, connects
// again 45 s after the old session ended, without a prompt.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/shell/lifecycle/two_apps_test_support.h"

namespace {

using quillory_testing::slurp;
using quillory_testing::wait_for;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "restart-pw-2718";

class HostRestart : public quillory_testing::TwoApps {
 protected:
  // An executable file `name` in the stub folder.
  std::filesystem::path script(const std::string& name, const std::string& text) {
    const auto path = bin() / name;
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    return path;
  }
  std::filesystem::path bin() {
    const auto dir = tmp_.path() / "bin";
    std::filesystem::create_directories(dir);
    return dir;
  }

  // The host app in a mount namespace of its own where the restart programs the app names are
  // the stubs: systemctl notes its arguments in systemctl.ran, busctl allows the restart. The app
  // starts only when both are in place, so the real programs are never run.
  std::string restart_stubs() {
    const auto ran = bin() / "systemctl.ran";
    script("systemctl", "#!/bin/sh\necho \"$@\" >> '" + ran.string() + "'\n");
    script("busctl", "#!/bin/sh\necho 's \"yes\"'\n");
    return script("host-app",
                  "#!/bin/sh\n"
                  "exec /usr/bin/unshare --mount --propagation private /bin/sh -c '"
                  "/usr/bin/mount --bind \"$0/systemctl\" /usr/bin/systemctl && "
                  "/usr/bin/mount --bind \"$0/busctl\" /usr/bin/busctl && "
                  "/usr/bin/cmp -s \"$0/systemctl\" /usr/bin/systemctl && exec \"$@\"' '" +
                      bin().string() + "' '" + QUILLORY_APP_EXE + "' \"$@\"\n")
        .string();
  }

  // The saved password of the host in the viewer's home, before the viewer starts.
  void save_viewer_password() {
    std::string key;
    for (char c : host_id_)
      if (c != ' ') key += c;
    const auto state = tmp_.path() / "viewer" / "home" / ".config" / "dev.quillory.app";
    std::filesystem::create_directories(state);
    const auto file = state / "peer_passwords.json";
    std::ofstream(file) << "{\"" << key << "\": {\"p\": \"" << kPassword << "\", \"t\": 1700000000000}}";
    ::chmod(file.c_str(), 0600);
  }
};

// The viewer's session tab, its notice and what the dialog shows.
constexpr const char* kReadViewer = R"(
  const tab = document.querySelector('[data-tab]:not([data-tab="home"])');
  const wait = document.querySelector('[data-restart-wait]');
  return { tab: tab?.dataset.phase ?? null,
           video: !!document.querySelector('[data-session-view][data-has-video="true"]'),
           notice: wait ? { phase: wait.dataset.phase, text: wait.textContent.trim() } : null,
           dialog: !!document.querySelector('[data-restart-confirm]'),
           error: document.querySelector('[data-restart-error]')?.textContent.trim() ?? null,
           prompt: !!document.querySelector('[data-password-prompt]') };
)";

TEST_F(HostRestart, TheNoticeWaitsThroughTheRestartAndTheViewerConnectsAgain45sAfterTheSessionEnded) {
  const auto screen = host_screen();
  ASSERT_FALSE(screen.empty());
  const auto exe = restart_stubs();
  ASSERT_NO_FATAL_FAILURE(start_host(
      {.config = std::string("\"connect_password\": \"") + kPassword + "\"", .display = screen, .exe = exe}));
  ASSERT_NO_FATAL_FAILURE(save_viewer_password());
  ASSERT_NO_FATAL_FAILURE(start_viewer());

  // The saved password lets the viewer in: no prompt, no approval.
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  auto active = wait_for(*viewer_, "main", R"(
    return !!document.querySelector('[data-tab][data-phase="active"]') &&
           !!document.querySelector('[data-session-view][data-has-video="true"]');
  )");
  ASSERT_EQ(active.value("ok", nlohmann::json()), true) << active.dump() << logs();

  // The session menu's restart, confirmed in the dialog.
  auto gear = wait_for(*viewer_, "main", R"(
    const g = document.querySelector('[data-session-gear]');
    if (!g) return null; g.click(); return true;
  )");
  ASSERT_TRUE(gear.contains("ok")) << gear.dump();
  auto item = wait_for(*viewer_, "main", R"(
    const i = document.querySelector('[data-session-menu] [data-menu-item="restartHost"]');
    if (!i) return null; i.click(); return true;
  )");
  ASSERT_TRUE(item.contains("ok")) << item.dump();
  auto confirm = wait_for(*viewer_, "main", R"(
    const b = document.querySelector('[data-restart-confirm]');
    if (!b || b.disabled) return null; setTimeout(() => b.click(), 0); return true;
  )");
  ASSERT_TRUE(confirm.contains("ok")) << confirm.dump();

  // The host accepts: the dialog closes and the notice waits.
  auto waiting = wait_for(*viewer_, "main", R"(
    const w = document.querySelector('[data-restart-wait]');
    return w && !document.querySelector('[data-restart-confirm]') ? { phase: w.dataset.phase, text: w.textContent.trim() } : null;
  )");
  ASSERT_TRUE(waiting.contains("ok")) << waiting.dump() << viewer_->script("main", kReadViewer).dump() << logs();
  EXPECT_EQ(waiting["ok"]["phase"], "leaving");
  EXPECT_NE(waiting["ok"]["text"].get<std::string>().find("restarts. Quillory connects again when it is online."),
            std::string::npos)
      << waiting.dump();

  // The host runs its restart program after its delay; the computer "goes down".
  const auto ran = tmp_.path() / "bin" / "systemctl.ran";
  bool restarted = false;
  for (int i = 0; i < 60 && !restarted; i++) {
    restarted = std::filesystem::exists(ran) && !slurp(ran).empty();
    if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(restarted) << logs();
  EXPECT_EQ(slurp(ran), "reboot\n");
  ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);

  // The old session ends in the viewer; the notice still waits.
  auto ended = wait_for(*viewer_, "main", R"(
    const w = document.querySelector('[data-restart-wait]');
    return !document.querySelector('[data-tab][data-phase]') && w ? w.dataset.phase : null;
  )", 240);
  const auto ended_at = Clock::now();
  ASSERT_TRUE(ended.contains("ok")) << ended.dump() << viewer_->script("main", kReadViewer).dump() << logs();
  EXPECT_EQ(ended["ok"], "leaving");

  // The host comes back with the same id.
  const auto old_id = host_id_;
  ASSERT_TRUE(host_->restart()) << slurp(host_->output());
  auto back = wait_for(*host_, "main", R"(
    return document.querySelector('[data-host-status="online"]') ? document.querySelector('[data-identity]').textContent.trim() : null;
  )");
  ASSERT_TRUE(back.contains("ok")) << back.dump() << logs();
  EXPECT_EQ(back["ok"], old_id);

  // The viewer connects again by itself, 45 s after the session ended, with the saved password.
  auto again = wait_for(*viewer_, "main", R"(
    return !!document.querySelector('[data-tab][data-phase="active"]') &&
           !!document.querySelector('[data-session-view][data-has-video="true"]') &&
           !document.querySelector('[data-restart-wait]') && !document.querySelector('[data-password-prompt]');
  )", 240);
  const auto again_at = Clock::now();
  ASSERT_EQ(again.value("ok", nlohmann::json()), true) << again.dump() << viewer_->script("main", kReadViewer).dump()
                                                       << logs();
  // the page saw the end no earlier than this test did, less one poll
  EXPECT_GE(again_at - ended_at, std::chrono::seconds(44));
}

}  // namespace
