// A respawn whose SDP file cannot be written, in a private mount namespace
// whose private directory is on a read-only file system.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "app/viewer/play/resident.h"
#include "app/viewer/session_cmds/respawn.h"
#include "app/viewer/session_cmds/test_support.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "testing/log_capture.h"
#include "testing/mountns.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::session_cmds {
namespace {

TEST(RespawnSdp, AFailedWriteGivesTheOldRendererBackAndLeavesTheContainer) {
  // Before any thread of the runtime exists, so that they all see the mounts.
  ASSERT_TRUE(quillory_testing::enter_private_mountns());
  const fs::path ro = "/tmp/ro-runtime";
  ASSERT_TRUE(quillory_testing::mount_tmpfs(ro, 0700));
  ASSERT_EQ(::mkdir((ro / "quillory").c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);

  auto logs = quillory_testing::capture_logs("quillory::session_cmds");
  test::Plays f;
  ::setenv("XDG_RUNTIME_DIR", ro.c_str(), 1);
  logs->take();
  f.add_play(3);
  const std::string log = (f.dir.path() / "old.lines").string();
  auto old = quillory_testing::spawn_fake_renderer(log);
  const pid_t pid = old.pid();
  const fs::path program = f.fake_renderer();
  f.edit(3, [&](state::PlaySession& p) {
    p.render_child = process::OwnedChild(std::move(old));
    p.render_program = program.string();
  });
  f.runtime.block_on(respawn_render_for_codec(f.ctx, 3, "h265"));
  std::optional<proc::Child> back;
  f.edit(3, [&](state::PlaySession& p) {
    if (p.render_child.has_child()) back = p.render_child.handoff([](proc::Child&) {});
  });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid(), pid);
  EXPECT_TRUE(f.ui->calls().empty());  // the container stays as it was
  EXPECT_TRUE(logs->take().empty());
  EXPECT_EQ(test::Plays::slurp_or_empty(program.string() + ".args"), "");
  EXPECT_EQ(test::Plays::slurp_or_empty(log).find("term"), std::string::npos);
  play::stop_render_child(*back);
}

}  // namespace
}  // namespace quillory::session_cmds
QUILLORY_GCC12_COROUTINE_FRAMES_END
