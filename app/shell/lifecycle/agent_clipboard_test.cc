// The agent's set_clipboard and get_clipboard through this app's clipboard
// wiring: the jobs run on a main loop spun by the test thread, the selection
// is owned by this process on a private X server and read back by xclip and
// by get_clipboard.
#include "app/shell/lifecycle/agent_clipboard.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <string>

#include "app/shared/clipboard/os.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/desktop_suite.h"
#include "testing/webview.h"
#include "testing/xclip.h"

namespace quillory::lifecycle {
namespace {

using agent::Outcome;

class AgentClipboard : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }
  AgentClipboard() {
    tools_.allow_agent = [] { return true; };
    tools_.allow_shell = [] { return true; };
    tools_.input = &thread_;
    use_app_clipboard(tools_, main_, clipboard_);
  }

  // Runs the tool on the runtime while this thread spins the main loop that
  // serves its clipboard jobs.
  Outcome run(const std::string& name, const json::Value& args) {
    auto task = rt::spawn(runtime_, agent::run(tools_, view_, name, args), "agent clipboard tool");
    EXPECT_TRUE(quillory_testing::spin_until([&] { return task.is_finished(); }, std::chrono::seconds(30)));
    if (!task.is_finished()) return std::unexpected(std::string("the tool did not finish"));
    return task.block();
  }

  clipboard::os::Clipboard clipboard_;  // the desktop's; outlives the runtime, whose tools use it
  rt::Runtime runtime_{{.worker_threads = 1}};
  std::shared_ptr<shell::MainThread> main_ = std::make_shared<shell::MainThread>();
  agent::input::InputThread thread_{{.open = [] {
    return std::expected<agent::input::client::DesktopInput, std::string>(std::unexpected("no input here"));
  }}};
  agent::App tools_;
  agent::View view_;
};

TEST_F(AgentClipboard, SetThenGetRoundTrips) {
  // Long enough that the written text lives on the heap, as the double free needed.
  const std::string text = "Ada Lovelace — " + std::string(200, 'n') + " ünïcode";
  ASSERT_EQ(run("set_clipboard", json::Value{{"text", text}}), Outcome(json::Value::object()));
  EXPECT_EQ(quillory_testing::xclip_out("UTF8_STRING"), text);
  EXPECT_EQ(run("get_clipboard", json::Value::object()),
            Outcome(json::Value{{"text", text}, {"truncated", false}}));
}

TEST_F(AgentClipboard, RepeatedWritesKeepTheLastText) {
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(run("set_clipboard", json::Value{{"text", "round " + std::to_string(i) + std::string(64, '.')}}),
              Outcome(json::Value::object()));
  EXPECT_EQ(run("get_clipboard", json::Value::object()),
            Outcome(json::Value{{"text", "round 19" + std::string(64, '.')}, {"truncated", false}}));
}

TEST_F(AgentClipboard, ATextCopiedInAWindowOfThisAppIsRead) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // A widget of this process owns the clipboard, as after a copy in the web view.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  gtk_entry_set_text(GTK_ENTRY(entry), "copied in this app");
  gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
  gtk_editable_copy_clipboard(GTK_EDITABLE(entry));
  EXPECT_EQ(run("get_clipboard", json::Value::object()),
            Outcome(json::Value{{"text", "copied in this app"}, {"truncated", false}}));
  gtk_widget_destroy(window);
}

TEST_F(AgentClipboard, AnEndedMainLoopAnswersThatTheAppIsClosing) {
  main_->close();
  EXPECT_EQ(run("set_clipboard", json::Value{{"text", "late"}}),
            Outcome(std::unexpected(std::string("clipboard write failed: the app is closing"))));
  EXPECT_EQ(run("get_clipboard", json::Value::object()),
            Outcome(std::unexpected(std::string("clipboard read failed: the app is closing"))));
}

}  // namespace
}  // namespace quillory::lifecycle
