// The login PATH is probed once per owner of commands: a login shell that
// hangs is killed at the probe's limit, never asked again by that owner, and
// its commands then run with the app's own PATH; another owner probes anew.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/agent/tools/shell.h"
#include "base/rt/runtime.h"
#include "base/sys/sys.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory::agent::shell {
namespace {

// A login shell `name` in `dir` that adds the line "probe" to `count` each
// time it starts, then runs the line `then`.
std::filesystem::path probing_shell(const std::filesystem::path& dir, std::string_view name,
                                    const std::filesystem::path& count, std::string_view then) {
  const auto fake = dir / name;
  EXPECT_TRUE(quillory_testing::put_file(
      fake, "#!/bin/sh\necho probe >> '" + count.string() + "'\n" + std::string(then) + "\n", 0700));
  return fake;
}

TEST(ShellLoginPath, HangingLoginShellIsProbedOnce) {
  quillory_testing::TempDir dir;
  const auto count = dir.path() / "probes";
  const auto fake = probing_shell(dir.path(), "hanging-sh", count, "exec sleep 300");
  quillory_testing::ScopedEnv shell_env("SHELL", fake.string());

  Commands commands;
  EXPECT_EQ(commands.login_path(), std::nullopt);
  EXPECT_EQ(commands.login_path(), std::nullopt);
  EXPECT_EQ(quillory_testing::slurp(count), "probe\n");

  quillory_base::rt::Runtime runtime({.worker_threads = 1});
  auto r = runtime.block_on(run(commands, {{"command", "printf '%s' \"$PATH\""}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["stdout"], std::string(quillory_base::sys::env("PATH").value()));
  EXPECT_EQ(quillory_testing::slurp(count), "probe\n");
}

TEST(ShellLoginPath, EachOwnerProbesOnceForItself) {
  quillory_testing::TempDir dir;
  const auto count = dir.path() / "probes";
  // Runs the probe's command line (the argument after -i -l -c) at once.
  const auto fake = probing_shell(dir.path(), "login-sh", count, "eval \"$4\"");
  quillory_testing::ScopedEnv shell_env("SHELL", fake.string());
  const std::string own = std::string(quillory_base::sys::env("PATH").value());

  Commands one;
  Commands two;
  EXPECT_EQ(one.login_path(), own);
  EXPECT_EQ(one.login_path(), own);
  EXPECT_EQ(quillory_testing::slurp(count), "probe\n");
  EXPECT_EQ(two.login_path(), own);
  EXPECT_EQ(quillory_testing::slurp(count), "probe\nprobe\n");
}

}  // namespace
}  // namespace quillory::agent::shell
