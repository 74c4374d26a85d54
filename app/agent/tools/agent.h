#pragma once

// The AI agent's tools on this computer: the per-agent View that an agent's
// calls share, the "result" frame of each command, and agent::run, which
// applies the checks every screen and input tool shares and runs the tool.
//
//   agent::Views views;
//   agent::View& view = views.for_agent(cmd.agent);
//   auto outcome = co_await agent::run(app, view, cmd.name, cmd.args);
//   co_await outgoing.send(agent::reply(cmd, outcome));
//
// Tools that other parts of the agent provide (screenshots, accessibility
// readings, windows and launches, element actions, batches, unlock and
// restart, shell commands and file transfers) are reached through the
// seams of App; an empty seam answers kNotYetText. Only tool names are
// logged: never arguments, nor error texts, which may echo them.
//
// Thread-safety: run() is called by one worker task at a time per View.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agent/reader/ax_linux.h"
#include "app/agent/reader/windows.h"
#include "app/agent/tools/badge.h"
#include "app/agent/tools/input.h"
#include "app/agent/tools/ui_tasks.h"
#include "app/shared/account/account.h"
#include "app/shared/account/link.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "core/agent/screens.h"

namespace quillory::agent {

namespace screens = quillory_core::agent::screens;
using account::link::Command;

inline constexpr std::string_view kConsentOffText = "AI agent control is off on this machine.";
inline constexpr std::size_t kMaxViews = 64;
inline constexpr std::uint32_t kDefaultWidthLimit = 1280;
// get_clipboard gives at most this many characters.
inline constexpr std::size_t kMaxClipboardRead = 10000;

// What one agent's tools share between its calls.
struct View {
  std::optional<input::Frame> frame;            // of the last screenshot
  std::optional<input::Display> display_rect;   // the display of the last screenshot
  std::shared_ptr<const Observation> observation;
  std::string screenshot_id;                    // empty: none
  std::vector<std::uint8_t> baseline;           // grey thumbnail of the last screenshot
  std::optional<json::Value> elements_before;   // accessibility elements before an input
  std::shared_ptr<ui_tasks::Task> task;         // the UI task whose steps use this View
  std::uint32_t display = 1;
  std::uint32_t width_limit = kDefaultWidthLimit;

  // After a tool that changes the screen without a screenshot.
  void forget_screenshot() {
    frame.reset();
    screenshot_id.clear();
  }
};

// The Views of one worker, at most kMaxViews, the least recently used first.
class Views {
 public:
  // The View under `key` (moved to the end), or a new one, dropping the
  // least recently used when full. References stay valid until the View is
  // dropped.
  View& for_agent(const std::string& key);
  std::size_t size() const { return views_.size(); }

 private:
  std::list<std::pair<std::string, View>> views_;
};

// The "result" frame of `cmd`: {"data", "id", "ok": true, "type": "result"}
// or {"error", "id", "ok": false, "type": "result"}. An error is logged as
// "account agent: command failed" with the tool name.
std::string reply(const Command& cmd, const Outcome& outcome);

inline constexpr std::string_view kUnlockText =
    "This machine cannot unlock its screen for an AI agent (only a macOS machine can).";
inline constexpr std::string_view kRestartNeedsShellText =
    "Restarts need \"Allow AI agents to run commands on this computer\".";
// Who asked, in the restart's log line.
inline constexpr std::string_view kRestartWho = "an AI agent";

// The restart of this computer that remote sessions share (one busy mark for
// all): the delay before the restart command in seconds, or the refusal's
// text; `on_failed` hears a restart command that failed after the answer.
using Restart = std::function<boost::asio::awaitable<std::expected<std::uint32_t, std::string>>(
    std::string who, std::function<void(std::string text)> on_failed)>;

// A tool provided elsewhere, with the calling agent's View.
using Tool = std::function<boost::asio::awaitable<Outcome>(View& view, const json::Value& args)>;
// A check of the arguments before a tool: nothing, or its error text.
using Check = std::function<boost::asio::awaitable<std::expected<void, std::string>>(View& view, const json::Value& args)>;

// One readiness round of a screenshot's `wait_for`: reads the front window's
// elements mapped into `frame` (the coming screenshot's, on the display at
// `placement`) and tests the conditions against `before` (the elements
// before an input): the matching condition, none, or the reading's error.
using ReadyRound = std::function<boost::asio::awaitable<std::expected<std::optional<json::Value>, std::string>>(
    const json::Value& wait_for, const input::Frame& frame, const std::optional<screens::Placement>& placement,
    const std::optional<json::Value>& before)>;

// What the agent reaches of the running app; every seam may be replaced by tests.
struct App {
  // The account's consents and this machine's credentials for it: off and
  // none until the app fills them from its account.
  std::function<bool()> allow_agent = [] { return false; };
  std::function<bool()> allow_shell = [] { return false; };
  std::function<std::optional<account::Credentials>()> machine_credentials = [] {
    return std::optional<account::Credentials>();
  };
  rt::Clock* clock = &rt::system_clock();
  // The input thread; none: input tools answer input::kStoppedText.
  input::InputThread* input = nullptr;
  // The clipboard, on the GTK main thread.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()> read_clipboard;
  input::WriteClipboard write_clipboard;

  // The runtime whose blocking pool grabs the screen (the grab's portal step
  // runs on it) and the private temporary directory of the grabs' files
  // (the app state's); either none: screenshots are not available.
  rt::Runtime* runtime = nullptr;
  private_tmp::PrivateTmp* private_tmp = nullptr;
  // The display list, a blocking call.
  std::function<std::vector<screens::Screen>()> displays = [] { return screens::list(); };
  // wait_for's rounds; none: readings of the front window's tree.
  ReadyRound ready_round;

  // Tools; an empty one is this computer's own (screenshot, the window and
  // application tools) or not available here yet (the others).
  Tool screenshot, ui_elements, act_on_element, batch, list_windows, focus_window, activate_app, open_url,
      launch_app;
  // restart_device's procedure; none: the tool is not available.
  Restart restart;
  // One accessibility read of the front window in a display's frame, a
  // blocking call (observe_ui runs it on the runtime's blocking pool).
  std::function<std::expected<account::ax::Tree, std::string>(const account::ax::Request&, const account::ax::Frame&,
                                                               const std::optional<account::ax::Placement>&)>
      read_tree = [](const account::ax::Request& request, const account::ax::Frame& frame,
                     const std::optional<account::ax::Placement>& placement) {
        return account::ax::tree(request, frame, placement);
      };
  // The observation check of every tool, and the foreground check and the
  // screenshot after an input of the input tools; none: this computer's own.
  Check validate_observation, check_foreground;
  Tool after_action;
  // The focused window ({"app", "title"}) and the activation of an
  // application by name, blocking calls for the foreground checks.
  std::function<std::expected<json::Value, std::string>()> foreground = [] {
    return account::windows::foreground();
  };
  std::function<std::expected<json::Value, std::string>(std::string_view)> activate = [](std::string_view name) {
    return account::windows::activate_app(name);
  };
  // Shell commands and file transfers (the worker's permits are already held).
  std::function<boost::asio::awaitable<Outcome>(const Command&)> run_shell;
  std::function<boost::asio::awaitable<Outcome>(const account::Credentials&, const Command&)> run_transfer;
  // The control loop of a UI task from its planner grant; none: run_ui_task
  // answers kNotYetText.
  ui_tasks::Connect connect_planner;
  // Where the workers record the UI task started last (the badge's); none: nowhere.
  ui_tasks::LocalTask* local_task = nullptr;
  // The badge that the running tools keep working; none: no badge.
  badge::Badge* badge = nullptr;
};

// Runs screen or input tool `name` with `args` for `view`: the common checks
// (consent, screenshot_id, the observation check, wait_for and include_ui
// only with a screenshot), then the tool. unlock_screen always answers
// kUnlockText and sends nothing; restart_device needs allow_shell and
// answers {"restarting": true, "delay_seconds"} before the restart runs. `activate_app` and `open_url`
// are tools only for the steps of a UI task; from an agent they are
// unknown commands.
boost::asio::awaitable<Outcome> run(App& app, View& view, const std::string& name, const json::Value& args);

}  // namespace quillory::agent
