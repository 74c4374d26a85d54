// The play context a command's body builds from its call, on the app of a
// private X server.
#include "app/viewer/play/commands.h"

#include <gtest/gtest.h>

#include "app/shared/state/state.h"
#include "app/shell/commands/table.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/io_cmds/capture.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/desktop_suite.h"

namespace quillory::play {
namespace {

class PlayCommandContext : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  rt::Runtime runtime{{.worker_threads = 1}};
};

// The context holds the only reference to a live shell: the play code keeps
// using it after the body's first co_await (the conn-phase event of a start).
TEST_F(PlayCommandContext, HoldsTheCallsStateAndALiveShellForEachCommand) {
  auto app = shell::App::create(nullptr, nullptr);
  ASSERT_TRUE(app) << app.error();
  state::AppState state;
  io_cmds::Capture capture;
  for (const char* name : {"start_remote_play", "stop_stream"}) {
    SCOPED_TRACE(name);
    const commands::CommandSpec* spec = commands::find_command(name);
    ASSERT_NE(spec, nullptr);
    commands::Call call(**app, state, *spec, "main", quillory_base::json::Value());
    PlayContext ctx = runtime.block_on(command_context(call, capture));
    EXPECT_EQ(ctx.state, &state);
    EXPECT_TRUE(ctx.executor);
    ASSERT_NE(ctx.ui, nullptr);
    EXPECT_EQ(ctx.ui.use_count(), 1);
    ctx.ui->emit("conn-phase", R"({"target":"123 456 789","transport":"relay"})");
    EXPECT_NE(ctx.ui->status_sink(), nullptr);
  }
}

}  // namespace
}  // namespace quillory::play
