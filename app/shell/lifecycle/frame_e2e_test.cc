// The main window's frame in the real app: the title bar's version from the shell's identity,
// and a launch target that connects at start-up while this computer is not online: the connect
// ends in the connection error note on the Home tab with no tab left behind.
#include <gtest/gtest.h>

#include "base/version.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

using quillory_testing::AppDriver;
using quillory_testing::slurp;

class Frame : public quillory_testing::DesktopSuite {
 protected:
  std::unique_ptr<AppDriver> app(std::vector<std::string> args = {}) {
    std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                                    std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES};
    return std::make_unique<AppDriver>(quillory_testing::AppDriverOptions{.exe = QUILLORY_APP_EXE,
                                                                         .display = xvfb_->display(),
                                                                         .bus = bus_->address(),
                                                                         .dir = tmp_.path(),
                                                                         .env = env,
                                                                         .args = std::move(args)});
  }
  quillory_testing::TempDir tmp_;
};

TEST_F(Frame, TheTitleBarShowsTheVersionOfTheShellsIdentity) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = a->script("main", R"(
    for (let i = 0; i < 200 && !document.querySelector('[data-version]')?.textContent; i++)
      await new Promise((r) => setTimeout(r, 25));
    const version = await window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({ cmd: 'plugin:app|version', args: {} }));
    return { shown: document.querySelector('[data-version]')?.textContent ?? null, reply: JSON.parse(version) };
  )");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["shown"], std::string("v") + quillory_base::kVersion) << answer.dump();
  EXPECT_EQ(answer["ok"]["reply"], (nlohmann::json{{"ok", quillory_base::kVersion}}));
}

TEST_F(Frame, ALaunchTargetWithoutANetworkEndsInTheConnectionErrorNote) {
  auto a = app({"--connect", "123456789", "--connect-pw", "not-the-password", "--nofullscreen"});
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = a->script("main", R"(
    for (let i = 0; i < 600 && !document.querySelector('[data-flash]'); i++) await new Promise((r) => setTimeout(r, 50));
    return {
      flash: document.querySelector('[data-flash] .flash-text')?.textContent ?? null,
      tabs: document.querySelectorAll('[data-layer]:not([data-layer="home"])').length,
      fullscreen: document.querySelector('[data-window="main"]').classList.contains('fullscreen'),
      prompt: document.querySelectorAll('[data-password-prompt]').length
    };
  )");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // Not online: the backend's own sentence passes unchanged.
  EXPECT_EQ(answer["ok"]["flash"], "go online first") << answer.dump() << slurp(a->output());
  EXPECT_EQ(answer["ok"]["tabs"], 0) << answer.dump();
  EXPECT_EQ(answer["ok"]["fullscreen"], false);
  EXPECT_EQ(answer["ok"]["prompt"], 0);
}

}  // namespace
