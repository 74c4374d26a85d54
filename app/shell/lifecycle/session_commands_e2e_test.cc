// The chat, clipboard, files-window and restart commands in the whole app,
// called from the main window's page through the real bridge: the sync
// clipboard commands on the GTK main thread, the others in tasks.
#include <gtest/gtest.h>

#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

using quillory_testing::AppDriver;
using quillory_testing::slurp;

class SessionCommands : public quillory_testing::DesktopSuite {
 protected:
  std::unique_ptr<AppDriver> app() {
    std::vector<std::string> env{std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                                 std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES};
    return std::make_unique<AppDriver>(quillory_testing::AppDriverOptions{
        .exe = QUILLORY_APP_EXE, .display = xvfb_->display(), .bus = bus_->address(), .dir = tmp_.path(), .env = env});
  }
  quillory_testing::TempDir tmp_;
};

TEST_F(SessionCommands, AnswerThroughTheBridge) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = a->script("main", R"(
    const h = window.webkit.messageHandlers.quillory;
    const call = async (cmd, args) => {
      const r = await h.postMessage(JSON.stringify({ cmd, args }));
      return typeof r === 'string' ? JSON.parse(r) : r;
    };
    const text = 'from the page \u00e9';
    return {
      log: await call('chat_log', {}),
      chat: await call('send_chat', { id: 42, text: 'x' }),
      hostChat: await call('host_send_chat', { sid: 42, text: 'x' }),
      clip: await call('send_clipboard', { id: 42, text: '' }),
      restart: await call('host_restart', { id: 42 }),
      files: await call('open_files_window', { id: 42, peer: 'Office' }),
      write: await call('write_clipboard_text', { text }),
      read: await call('read_clipboard_text', {}),
    };
  )");
  EXPECT_EQ(answer, (nlohmann::json{{"ok",
                                     {{"log", {{"ok", nlohmann::json::array()}}},
                                      {"chat", {{"err", "session not found"}}},
                                      {"hostChat", {{"err", "the device is not connected"}}},
                                      {"clip", {{"err", "session not found"}}},
                                      {"restart", {{"err", "session not found"}}},
                                      {"files", {{"err", "the session is not connected"}}},
                                      {"write", {{"ok", nullptr}}},
                                      {"read", {{"ok", "from the page \u00e9"}}}}}}))
      << answer.dump() << "\n" << slurp(a->output());
}

}  // namespace
