#pragma once

// Which windows may call the shell's own commands ("plugin:<plugin>|<command>":
// window, webview, app, event, image, menu, path, resources, tray, process and
// updater operations). One grant covers them all: windows labelled `main`,
// `agent-badge`, `annot-overlay-*`, `approve-*`, `files-*`, `session-*` or
// `terminal-*` (`*` is any run of characters, also none), on a page of the
// app's own origin, for the commands of the table in grants.cc. Everything
// else is refused; the app's own commands are not governed here.
//
//   app.set_builtin_acl([](const std::string& label, const std::string& cmd) {
//     return grants::allowed(label, cmd);
//   });
//
// Thread-safety: pure functions over constant tables, any thread.

#include <span>
#include <string_view>

namespace quillory::shell::grants {

// The prefix that marks a call as a shell command.
inline constexpr std::string_view kPluginPrefix = "plugin:";

// True when `cmd` is of the form "plugin:<plugin>|<command>".
bool is_shell_command(std::string_view cmd);

// True when the label matches one of the granted window patterns.
bool label_granted(std::string_view label);

// True when `cmd` ("plugin:window|start_dragging") is in the granted set.
bool command_granted(std::string_view cmd);

// True for the commands only the window labelled "main" is granted
// ("plugin:window|show_window": show and focus another window by label).
bool main_only(std::string_view cmd);

// Whether the window `label` may call the shell command `cmd`: its label
// matches a pattern and the command is in the table, or it is "main" and the
// command is one of main's own (main_only). The bridge's hook
// (App::set_builtin_acl); the bridge itself admits the app's origin only.
bool allowed(std::string_view label, std::string_view cmd);

// The same, for a page of `origin`: refused unless it is the app's own
// (assets::kOrigin), as no remote page gets any shell command.
bool allowed(std::string_view label, std::string_view origin, std::string_view cmd);

// The granted commands, "plugin:<plugin>|<command>", sorted.
std::span<const std::string_view> granted_commands();

}  // namespace quillory::shell::grants
