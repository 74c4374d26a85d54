#pragma once

// Real WebKitGTK pages under a private X server that call the app's commands
// through the bridge and the dispatcher, for the tests of the command
// surface: a page per window label, its calls' reply envelopes as text, and
// a record of the events it received (window.got).
//
//   class Mine : public quillory::commands::Bridge {};
//   TEST_F(Mine, X) { page("main"); EXPECT_EQ(call("account_status", "{}"), …); }
//
// Thread: the GTK main thread (the test's); the runtime runs the async bodies.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/account/account.h"
#include "app/shared/state/state.h"
#include "app/shell/commands/dispatcher.h"
#include "app/shell/gtk/shell.h"
#include "base/json/json.h"
#include "base/rt/runtime.h"
#include "testing/shell_suite.h"
#include "testing/webview.h"

namespace quillory::commands {

using namespace std::chrono_literals;

inline constexpr const char kOrigin[] = "http://quillory.test";
inline constexpr const char kForeign[] = "http://elsewhere.test";

// The page side as the web UI speaks it, plus a record of every event.
inline constexpr const char kPage[] = R"html(<!doctype html><html><body><p>test</p><script>
window.got = [];
window.__QUILLORY_EVENT__ = (name, payload, text) => { window.got.push([name, text]); };
window.post = (message) => window.webkit.messageHandlers.quillory.postMessage(message)
  .then((r) => r, (e) => 'REJECT:' + String(e && e.message || e));
window.call = (cmd, args) => window.post(JSON.stringify({cmd, args}));
</script></body></html>)html";

class Bridge : public quillory_testing::ShellSuite {
 protected:
  static void SetUpTestSuite() {
    ShellSuite::SetUpTestSuite();
    // No accessibility bridge: it is not under test, and its registration
    // races with a loaded machine.
    setenv("NO_AT_BRIDGE", "1", 1);
    runtime_ = new quillory_base::rt::Runtime();
  }
  static void TearDownTestSuite() {
    delete runtime_;
    ShellSuite::TearDownTestSuite();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app());
    app_->set_app_origins({kOrigin});
    app_->set_external_opener([this](const std::string& uri) { opened_.push_back(uri); });
    app_->on_page_load([this](shell::App&, const std::string& label, const std::string&, shell::PageLoad e) {
      if (e == shell::PageLoad::Finished) loaded_.push_back(label);
    });
    state_.account = &account;
    dispatcher_ = std::make_unique<Dispatcher>(*app_, *runtime_, state_);
    install_shell_commands(*dispatcher_);
    app_->set_command_handler([this](shell::IpcCall& c) { return dispatcher_->dispatch(c); });
  }

  void TearDown() override {
    app_->set_command_handler(nullptr);
    ShellSuite::TearDown();
  }

  void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    (void)quillory_testing::spin_until(done, limit);
  }
  void pump(std::chrono::milliseconds d) { quillory_testing::spin_for(d); }

  void page(const std::string& label, const std::string& origin = kOrigin) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.html = kPage;
    spec.base_uri = origin + "/";
    spec.width = 640;
    spec.height = 400;
    ASSERT_TRUE(app_->create_window(spec));
    pump_until([&] { return std::find(loaded_.begin(), loaded_.end(), label) != loaded_.end(); });
    ASSERT_NE(std::find(loaded_.begin(), loaded_.end(), label), loaded_.end()) << label << " did not load";
  }

  // Runs `body` as an async function in the page and gives its result as text.
  std::string js(const std::string& label, const std::string& body) {
    return quillory_testing::page_text(app_->web_view(label), body, 10s);
  }

  // The reply envelope of one call, as the page received it.
  std::string call(const std::string& cmd, const std::string& args_json, const std::string& label = "main") {
    return js(label, "return await call(" + json::Value(cmd).dump() + ", " + args_json + ");");
  }

  static std::string err_text(const std::string& text) { return json::Value{{"err", text}}.dump(); }

  static inline quillory_base::rt::Runtime* runtime_ = nullptr;
  // The account the app's owners hand down; state_ points to it.
  quillory::account::Account account;
  quillory::state::AppState state_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<std::string> loaded_;
  std::vector<std::string> opened_;
};

}  // namespace quillory::commands
