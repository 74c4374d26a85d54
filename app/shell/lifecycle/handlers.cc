#include "app/shell/lifecycle/handlers.h"

#include "app/shared/audit_watch/audit_watch.h"
#include "app/shell/lifecycle/window_focus.h"
#include "app/viewer/io_cmds/capture.h"
#include "app/viewer/session_windows/session_windows.h"

#include "base/log/log.h"

namespace quillory::lifecycle {
namespace {

constexpr const char kTarget[] = "quillory::lifecycle";

bool close_requested(shell::App& app, AppState& state, session_windows::SessionWindows& windows,
                     const std::string& label) {
  if (windows.close(app, label)) return true;
  if (label != kMainLabel) return false;
  bool keep_in_tray = !state.quit_on_close.load();
  if (keep_in_tray || windows.any()) {
    hide_window(app, label);
    return true;
  }
  return false;
}

void refuse_approval(AppState& state, std::uint64_t n) {
  std::optional<quillory_base::rt::OneshotSender<AuthDecision>> reply;
  {
    std::lock_guard lock(state.approvals_mu);
    auto node = state.approvals.extract(n);
    if (!node.empty()) reply = std::move(node.mapped());
  }
  // Sent outside the lock; a reply nobody waits for any more is dropped.
  if (reply) (void)reply->send(AuthDecision{.allowed = false, .view_only = false});
}

void destroyed(AppState& state, io_cmds::Capture& capture, WindowFocus& focus,
               const remote_terminal::TerminalOnlyTable& only, const std::string& label) {
  // Only this thread writes the focus, so nothing changes it between the two calls.
  if (focus.remove(label)) capture.hooks().flags().FOCUSED.store(focus.any());
  io_cmds::release_capture_window(capture, label);
  if (auto n = shell::labelled_number(label, "terminal-")) remote_terminal_window_closed(state, only, *n);
  if (auto n = shell::labelled_number(label, "approve-")) refuse_approval(state, *n);
}

void focus_changed(shell::App& app, io_cmds::Capture& capture, WindowFocus& focus, const std::string& label,
                   bool focused) {
  capture.hooks().flags().FOCUSED.store(focus.update(label, focused));
  if (!focused) {
    io_cmds::window_focus_lost(capture, label);
    app.emit("window-blur", "null");
  }
}

}  // namespace

void reveal_main(shell::App& app) {
  if (!app.has_window(kMainLabel)) return;
  (void)app.show(kMainLabel);
  (void)app.unminimize(kMainLabel);
  (void)app.set_focus(kMainLabel);
}

void hide_window(shell::App& app, const std::string& label) { (void)app.hide(label); }

bool on_window_event(shell::App& app, AppState& state, session_windows::SessionWindows& windows,
                     io_cmds::Capture& capture, WindowFocus& focus, const remote_terminal::TerminalOnlyTable& only,
                     const std::string& label, shell::WindowEvent e) {
  switch (e) {
    case shell::WindowEvent::CloseRequested: return close_requested(app, state, windows, label);
    case shell::WindowEvent::Destroyed: destroyed(state, capture, focus, only, label); return false;
    case shell::WindowEvent::FocusGained: focus_changed(app, capture, focus, label, true); return false;
    case shell::WindowEvent::FocusLost: focus_changed(app, capture, focus, label, false); return false;
  }
  return false;
}

void on_page_load(const std::string& label, const std::string& url, shell::PageLoad e) {
  quillory_base::log::get(kTarget)->info("page load window={} url={} event={}", label, url,
                                         e == shell::PageLoad::Started ? "started" : "finished");
}

void on_run_event(AppState& state, shell::RunEvent e) {
  if (e == shell::RunEvent::Exit && state.audit_watch != nullptr) state.audit_watch->app_exit();
}

void on_tray_item(shell::App& app, const std::string& id) {
  if (id == "show") {
    reveal_main(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_click(shell::App& app) {
  if (!app.has_window(kMainLabel)) return;
  auto visible = app.is_visible(kMainLabel);
  if (visible && *visible) {
    hide_window(app, kMainLabel);
  } else {
    reveal_main(app);
  }
}

}  // namespace quillory::lifecycle
