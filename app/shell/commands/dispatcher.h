#pragma once

// The command dispatcher: the one entry from the web UI into the backend.
// The shell hands it every call that is not one of its own; the dispatcher
// finds the command by its exact name in the table (table.h), checks and
// extracts each argument by its camelCase key, and runs the body on the GTK
// main thread (sync commands) or in a new task of the async runtime (async
// commands), answering {"ok":value} or {"err":error}.
//
//   commands::Dispatcher dispatcher(app, runtime, state);
//   commands::install_shell_commands(dispatcher);
//   dispatcher.set_async("get_config", [](commands::Call call) -> asio::awaitable<commands::Result> { … });
//   app.set_command_handler([&](shell::IpcCall& c) { return dispatcher.dispatch(c); });
//
// A command without a body yet answers "Command <name> is not available yet"
// (a text, or an account error object with that `error` for the commands whose
// errors are account errors), after its arguments were checked.
//
// Thread: construct, set bodies and dispatch on the GTK main thread; bodies
// are set before the first call and never changed afterwards.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/shell/commands/table.h"
#include "app/shell/gtk/ipc_bridge.h"
#include "base/json/json.h"
#include "base/rt/shared_task_set.h"
#include "base/short_names.h"

namespace quillory::shell {
class App;
}
namespace quillory_base::rt {
class Runtime;
}

namespace quillory::commands {

// A JSON text as the body wrote it; records keep their declared member
// order (a json::Value would sort them).
struct JsonText {
  std::string text;
};

// A body's answer: the success value (null for nothing) or the error value (a
// string, or an account error object), passed to the page unchanged.
using Result = std::expected<JsonText, JsonText>;

// The error value of the account commands: `error` always, the other members
// only when set.
struct CmdError {
  std::string error;
  std::optional<std::string> detail;
  std::optional<std::uint16_t> status;
  std::optional<json::Value> conflict;
  std::optional<std::string> mfa_token;

  static CmdError local(std::string text) {
    CmdError e;
    e.error = std::move(text);
    return e;
  }
};
template <class M>
constexpr bool cmd_error_unset(const std::optional<M>& m) {
  return !m.has_value();
}
constexpr auto json_shape(json::Tag<CmdError>) {
  return json::record("CmdError", json::req("error", &CmdError::error),
                      json::def("detail", &CmdError::detail).skip_if(&cmd_error_unset<std::string>),
                      json::def("status", &CmdError::status).skip_if(&cmd_error_unset<std::uint16_t>),
                      json::def("conflict", &CmdError::conflict).skip_if(&cmd_error_unset<json::Value>),
                      json::def("mfa_token", &CmdError::mfa_token).skip_if(&cmd_error_unset<std::string>));
}

// Success with `value` written by its JSON shape.
template <class T>
Result ok(const T& value) {
  return JsonText{json::write(value)};
}
inline Result ok_null() { return JsonText{"null"}; }
// Failure with a text, or with any value written by its JSON shape (an
// account error, or a json::Value).
inline Result fail(std::string_view text) { return std::unexpected(JsonText{json::write(std::string(text))}); }
template <class E>
Result fail_with(const E& error) {
  return std::unexpected(JsonText{json::write(error)});
}

// "invalid args `<key>` for command `<cmd>`: <reason>"
std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason);

// Checks the argument `arg` of `spec` in `payload`: nothing when it is good
// (or an absent optional), else the full invalid-args text.
std::optional<std::string> check_arg(const CommandSpec& spec, const ArgSpec& arg, const shell::IpcPayload& payload);

// What a body is given. The window, application and state never come from the
// payload.
class Call {
 public:
  Call(shell::App& app, quillory::state::AppState& state, const CommandSpec& spec, std::string window,
       json::Value payload)
      : app_(&app), state_(&state), spec_(&spec), window_(std::move(window)), payload_(std::move(payload)) {}

  shell::App& app() const { return *app_; }
  quillory::state::AppState& state() const { return *state_; }
  const CommandSpec& spec() const { return *spec_; }
  // The label of the calling window.
  const std::string& window() const { return window_; }
  // The payload object (null for a raw byte body or no arguments).
  const json::Value& payload() const { return payload_; }

  // A checked required argument. Only for keys of the command's table entry;
  // asking for another is a bug.
  template <class T>
  T arg(std::string_view key) const {
    return json::from_value<T>(member(key)).value();
  }
  // A checked optional argument: nothing when absent or null.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const json::Value& v = member(key);
    if (v.is_null()) return std::nullopt;
    return json::from_value<T>(v).value();
  }

 private:
  const json::Value& member(std::string_view key) const;

  shell::App* app_;
  quillory::state::AppState* state_;
  const CommandSpec* spec_;
  std::string window_;
  json::Value payload_;
};

using SyncBody = std::function<Result(const Call&)>;
using AsyncBody = std::function<boost::asio::awaitable<Result>(Call)>;

class Dispatcher {
 public:
  Dispatcher(shell::App& app, quillory_base::rt::Runtime& runtime, quillory::state::AppState& state);
  // Stops the async commands (see stop()).
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Sets the body of a command of that mode. A name that is not in the table,
  // or a body of the other mode, is a bug (std::logic_error).
  void set_sync(std::string_view name, SyncBody body);
  void set_async(std::string_view name, AsyncBody body);

  // Main thread. True when `call.cmd` is a command of the table: the
  // dispatcher then owns the reply and answers exactly once (a sync command
  // before this returns). False leaves the call untouched.
  bool dispatch(shell::IpcCall& call);

  // Main thread, while the runtime still runs: cancels the async commands
  // still running and waits until each has ended; later async calls are
  // dropped unanswered. Once the runtime is gone it has nothing left to do.
  void stop();

 private:
  static boost::asio::awaitable<void> run_async(const AsyncBody* body, Call call, shell::IpcPayload payload,
                                                shell::IpcReply reply);

  shell::App& app_;
  quillory_base::rt::Runtime& runtime_;
  quillory::state::AppState& state_;
  std::array<SyncBody, kCommandCount> sync_;
  std::array<AsyncBody, kCommandCount> async_;
  // The async commands' tasks, which read the bodies above and the call's app and state.
  quillory_base::rt::SharedTaskSet commands_;
};

// The bodies of the shell's own commands: force_ac, webview_sw_painted,
// self_update_possible, node_port, set_tray, drag_caps, mac_video_base,
// mac_service_open_settings, set_drag_areas and app_memory.
void install_shell_commands(Dispatcher& dispatcher);

}  // namespace quillory::commands
