// The files window on the real shell under a private X server, serving the
// embedded web UI: one window per play, its title and start script as the
// page reads them, the picker, the received-files folder and the close at
// the end of a play.
#include "app/viewer/files_window/files_window.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shared/logging/logging.h"
#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/gtk/web_view_test_support.h"
#include "app/viewer/io_cmds/capture.h"
#include "app/viewer/play/play_ui.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/webkit_suite.h"
#include "testing/webview.h"

namespace quillory::files_window {
namespace {

using namespace std::chrono_literals;
namespace assets = shell::assets;
using quillory_testing::spin_until;

TEST(FilesPlan, LabelTitleAndScript) {
  auto p = plan(12, "Office", "Quillory \u2014 Files", true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "files-12");
  EXPECT_EQ(p->title, "Quillory \u2014 Files \u2014 Office");
  EXPECT_EQ(p->script, R"(window.__FILES__={"id":12,"peer":"Office"};)");
  EXPECT_EQ(plan(12, "Office", "x", false), std::unexpected(std::string("the session is not connected")));
}

TEST(ReceivedFolder, IsCreatedOpenedAndGiven) {
  quillory_testing::TempDir home, bin;
  quillory_testing::ScopedEnv home_env("HOME", home.path().string());
  quillory_testing::ScopedEnv path_env("PATH", bin.path().string());
  const auto opened = bin.path() / "opened";
  {
    std::ofstream(bin.path() / "xdg-open") << "#!/bin/sh\necho \"$*\" >> '" << opened.string() << "'\n";
  }
  ::chmod((bin.path() / "xdg-open").c_str(), 0755);
  const auto want = home.path() / "Quillory Received";
  ASSERT_FALSE(std::filesystem::exists(want));
  EXPECT_EQ(open_received_dir(logging::open_dir), want.string());
  EXPECT_TRUE(std::filesystem::is_directory(want));
  EXPECT_TRUE(quillory_testing::eventually([&] {
    std::ifstream in(opened);
    std::string line;
    return std::getline(in, line) && line == want.string();
  }));
  // Without xdg-open the path still comes back.
  std::filesystem::remove(bin.path() / "xdg-open");
  EXPECT_EQ(open_received_dir(logging::open_dir), want.string());
}

class FilesWindow : public quillory_testing::WebKitSuite {
 protected:
  static void SetUpTestSuite() {
    // The picker reads settings and volumes: kept in this process, so no
    // service is started on the suite's bus that would outlive the test.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GIO_USE_VFS", "local", 1);
    setenv("GIO_USE_VOLUME_MONITOR", "unix", 1);
    WebKitSuite::SetUpTestSuite();
  }
  void SetUp() override { make_app(app_); }
  void TearDown() override { app_.reset(); }

  void add_play(std::uint64_t id) {
    std::lock_guard lock(state_.plays_mu);
    state_.plays.insert_or_assign(
        id, state::PlaySession{.sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}});
  }
  // Runs `op` on the runtime while this (the main) thread serves the GTK loop.
  template <class T>
  T serve(boost::asio::awaitable<T> op) {
    auto task = rt::spawn(runtime_, std::move(op), "test");
    EXPECT_TRUE(spin_until([&] { return task.is_finished(); }));
    return task.block();
  }
  std::expected<void, std::string> open(std::uint64_t id, std::string peer) {
    return serve(open_files_window(*app_, state_, id, std::move(peer)));
  }
  WebKitWebView* loaded(const std::string& label) { return shell::test::loaded_view(*app_, label); }
  nlohmann::json page_files(const std::string& label) {
    WebKitWebView* view = loaded(label);
    if (view == nullptr) return nullptr;
    return quillory_testing::page_json(view, "const f = window.__FILES__; return {f, keys: Object.keys(f)};");
  }
  std::string title(const std::string& label) {
    return gtk_window_get_title(GTK_WINDOW(app_->gtk_window(label)));
  }
  std::size_t files_windows() {
    std::size_t n = 0;
    for (const auto& l : app_->labels()) n += l.starts_with("files-") ? 1 : 0;
    return n;
  }

  rt::Runtime runtime_{{.worker_threads = 1, .name = "files"}};
  state::AppState state_;
  std::unique_ptr<shell::App> app_;
};

TEST_F(FilesWindow, OpeningTwiceRaisesTheOneWindowOfTheFirstOpening) {
  add_play(3);
  ASSERT_TRUE(open(3, "Office"));
  ASSERT_TRUE(app_->has_window("files-3"));
  EXPECT_EQ(title("files-3"), "Quillory \u2014 Files \u2014 Office");
  EXPECT_EQ(app_->url("files-3").value_or(""), std::string(assets::kStartUrl) + "index.html");
  int w = 0, h = 0;
  gtk_window_get_default_size(GTK_WINDOW(app_->gtk_window("files-3")), &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(kWidth, kHeight));
  const nlohmann::json first = {{"f", {{"id", 3}, {"peer", "Office"}}}, {"keys", {"id", "peer"}}};
  EXPECT_EQ(page_files("files-3"), first);

  ASSERT_TRUE(app_->hide("files-3"));
  ASSERT_TRUE(open(3, "Somewhere else"));
  EXPECT_EQ(files_windows(), 1u);
  EXPECT_TRUE(app_->is_visible("files-3").value_or(false));  // raised again
  EXPECT_EQ(title("files-3"), "Quillory \u2014 Files \u2014 Office");
  EXPECT_EQ(page_files("files-3"), first);
}

TEST_F(FilesWindow, AnIdThatIsNotAPlayGivesNoWindow) {
  auto logs = quillory_testing::capture_logs("quillory_app::files_window");
  logs->take();
  EXPECT_EQ(open(8, "Office"), std::unexpected(std::string("the session is not connected")));
  EXPECT_EQ(files_windows(), 0u);
  EXPECT_EQ(logs->take(),
            std::vector<std::string>{"files window failed to open (error: the session is not connected)"});
}

TEST_F(FilesWindow, AnyPeerNameReachesThePageIntact) {
  const std::string peers[] = {
      "say \"hi\" \\ there",
      "line\u2028break\u2029end",
      "\";window.__owned=1;//\n</script>",
      std::string("\x01\t\x7f", 3),
      "",
  };
  std::uint64_t id = 20;
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer);
    add_play(id);
    ASSERT_TRUE(open(id, peer));
    const std::string label = label_of(id);
    WebKitWebView* view = loaded(label);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(quillory_testing::page_json(view, "return [window.__FILES__.peer, window.__owned ?? null];"),
              (nlohmann::json{peer, nullptr}));
    EXPECT_EQ(title(label), "Quillory \u2014 Files \u2014 " + peer);
    ++id;
  }
}

TEST_F(FilesWindow, EndingThePlayClosesItsWindow) {
  add_play(4);
  add_play(5);
  ASSERT_TRUE(open(4, "Office"));
  ASSERT_TRUE(open(5, "Desk"));
  // What the play's session loop calls when the play ends.
  io_cmds::Capture capture;
  auto ui = play::app_ui(*app_, capture);
  ui->close_files_window(4);
  EXPECT_TRUE(spin_until([&] { return !app_->has_window("files-4"); }));
  EXPECT_TRUE(app_->has_window("files-5"));
  ui->close_files_window(6);  // none: nothing happens
  close(*app_, 5);
  EXPECT_TRUE(spin_until([&] { return !app_->has_window("files-5"); }));
}

// Main thread: answers the first file picker that shows up with `response`.
void answer_picker(int response) {
  struct Answer {
    int response;
  };
  g_timeout_add(
      20,
      +[](gpointer p) -> gboolean {
        GList* tops = gtk_window_list_toplevels();
        bool done = false;
        for (GList* t = tops; t != nullptr && !done; t = t->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) {
            gtk_dialog_response(GTK_DIALOG(t->data), static_cast<Answer*>(p)->response);
            done = true;
          }
        }
        g_list_free(tops);
        if (done) delete static_cast<Answer*>(p);
        return done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      new Answer{response});
}

TEST_F(FilesWindow, ACancelledPickerGivesNoPaths) {
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
    answer_picker(response);
    auto picked = serve(pick_files(*app_));
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, std::vector<std::string>{}) << response;
  }
}

}  // namespace
}  // namespace quillory::files_window
