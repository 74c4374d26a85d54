#include "app/shell/gtk/grants.h"

#include <algorithm>
#include <array>

#include "app/shell/gtk/assets.h"

namespace quillory::shell::grants {
namespace {

// Every window the backend opens is named by one of these; a window named
// otherwise is not one of the app's and gets none of the shell's commands.
constexpr std::array<std::string_view, 7> kWindowPatterns{
    "main", "agent-badge", "annot-overlay-*", "approve-*", "files-*", "session-*", "terminal-*",
};

// The shell's default set of each core plug-in, the window operations that
// act, restart and the updater. `set_size` is granted beside them because
// the page fits its native window (the agent badge, session windows) to its
// content. Sorted, for the binary search.
constexpr auto kGranted = std::to_array<std::string_view>({
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|maximize",
    "plugin:window|minimize",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_always_on_top",
    "plugin:window|set_focus",
    "plugin:window|set_fullscreen",
    "plugin:window|set_size",
    "plugin:window|set_theme",
    "plugin:window|show",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|toggle_maximize",
    "plugin:window|unmaximize",
});

static_assert(std::is_sorted(kGranted.begin(), kGranted.end()));

// Operations on a window other than the caller's: only the main window may
// bring up another of the app's windows (a detached session's window).
constexpr std::string_view kMainLabel = "main";
constexpr auto kMainOnly = std::to_array<std::string_view>({
    "plugin:window|show_window",
});

// `*` matches any run of characters, also none; everything else itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  std::string_view head = pattern.substr(0, star);
  if (!text.starts_with(head)) return false;
  std::string_view rest = pattern.substr(star + 1);
  for (size_t i = head.size(); i <= text.size(); ++i) {
    if (glob_match(rest, text.substr(i))) return true;
  }
  return false;
}

}  // namespace

bool is_shell_command(std::string_view cmd) {
  if (!cmd.starts_with(kPluginPrefix)) return false;
  size_t bar = cmd.find('|');
  return bar != std::string_view::npos && bar > kPluginPrefix.size() && bar + 1 < cmd.size();
}

bool label_granted(std::string_view label) {
  return std::any_of(kWindowPatterns.begin(), kWindowPatterns.end(),
                     [label](std::string_view p) { return glob_match(p, label); });
}

bool command_granted(std::string_view cmd) { return std::binary_search(kGranted.begin(), kGranted.end(), cmd); }

bool main_only(std::string_view cmd) { return std::find(kMainOnly.begin(), kMainOnly.end(), cmd) != kMainOnly.end(); }

bool allowed(std::string_view label, std::string_view cmd) {
  if (!label_granted(label)) return false;
  return command_granted(cmd) || (label == kMainLabel && main_only(cmd));
}

bool allowed(std::string_view label, std::string_view origin, std::string_view cmd) {
  return origin == assets::kOrigin && allowed(label, cmd);
}

std::span<const std::string_view> granted_commands() { return kGranted; }

}  // namespace quillory::shell::grants
