#include "app/shell/gtk/grants.h"

#include <string>

#include <gtest/gtest.h>

#include "app/shell/gtk/assets.h"

namespace quillory::shell::grants {
namespace {

const std::string kOrigin(assets::kOrigin);

TEST(Grants, AppWindowsMayStartDragging) {
  for (const char* label :
       {"main", "session-7", "terminal-3", "files-12", "approve-5", "annot-overlay-1", "agent-badge", "session-"}) {
    EXPECT_TRUE(allowed(label, kOrigin, "plugin:window|start_dragging")) << label;
    EXPECT_TRUE(allowed(label, "plugin:window|start_dragging")) << label;
  }
}

TEST(Grants, OtherLabelsGetNothing) {
  for (const char* label : {"settings", "", "main2", "Main", "xsession-1", "agent-badge-2", "annot-1"}) {
    EXPECT_FALSE(allowed(label, kOrigin, "plugin:window|start_dragging")) << label;
  }
}

TEST(Grants, OnlyMainMayShowAnotherWindow) {
  EXPECT_TRUE(allowed("main", kOrigin, "plugin:window|show_window"));
  EXPECT_TRUE(main_only("plugin:window|show_window"));
  EXPECT_FALSE(command_granted("plugin:window|show_window"));
  for (const char* label : {"session-7", "terminal-3", "files-12", "approve-5", "agent-badge", "main2", ""}) {
    EXPECT_FALSE(allowed(label, kOrigin, "plugin:window|show_window")) << label;
  }
  EXPECT_FALSE(allowed("main", "https://example.com", "plugin:window|show_window"));
}

TEST(Grants, OnlyPagesOfTheAppOriginAreGranted) {
  for (const char* origin : {"https://example.com", "quillory-app://other", "http://localhost", "", "null"}) {
    EXPECT_FALSE(allowed("main", origin, "plugin:window|show")) << origin;
  }
}

TEST(Grants, CommandsOutsideTheTableAreRefused) {
  for (const char* cmd : {"plugin:window|set_title", "plugin:window|set_decorations", "plugin:notification|notify",
                          "plugin:deep-link|get_current", "plugin:window|", "get_config", "plugin:window|showx"}) {
    EXPECT_FALSE(allowed("main", kOrigin, cmd)) << cmd;
  }
}

TEST(Grants, TableHoldsTheDefaultSetsActingOperationsAndResizing) {
  // 108 of the plug-ins' defaults, acting window operations, restart and
  // updater, plus window resizing.
  EXPECT_EQ(granted_commands().size(), 109u);
  for (const char* cmd : {"plugin:window|set_size", "plugin:process|restart", "plugin:updater|download_and_install",
                          "plugin:event|emit_to", "plugin:app|version", "plugin:window|internal_toggle_maximize",
                          "plugin:resources|close", "plugin:menu|set_as_windows_menu_for_nsapp"}) {
    EXPECT_TRUE(command_granted(cmd)) << cmd;
  }
  for (auto cmd : granted_commands()) EXPECT_TRUE(is_shell_command(cmd)) << cmd;
}

TEST(Grants, ShellCommandForm) {
  EXPECT_TRUE(is_shell_command("plugin:window|show"));
  for (const char* cmd : {"get_config", "plugin:|show", "plugin:window|", "plugin:window", "window|show"}) {
    EXPECT_FALSE(is_shell_command(cmd)) << cmd;
  }
}

}  // namespace
}  // namespace quillory::shell::grants
