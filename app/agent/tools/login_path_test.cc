// The login PATH is probed once per process: a login shell that hangs is
// killed at the probe's limit, never asked again, and commands then run
// with the app's own PATH. A program of its own, since the answer is kept
// for the life of the process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/agent/tools/shell.h"
#include "base/rt/runtime.h"
#include "base/sys/sys.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory::agent::shell {
namespace {

TEST(ShellLoginPath, HangingLoginShellIsProbedOnce) {
  quillory_testing::TempDir dir;
  const auto count = dir.path() / "probes";
  const auto fake = dir.path() / "hanging-sh";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\necho probe >> '" << count.string() << "'\nexec sleep 300\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  quillory_testing::ScopedEnv shell_env("SHELL", fake.string());

  EXPECT_EQ(login_path(), std::nullopt);
  EXPECT_EQ(login_path(), std::nullopt);
  EXPECT_EQ(quillory_testing::slurp(count), "probe\n");

  Commands commands;
  quillory_base::rt::Runtime runtime({.worker_threads = 1});
  auto r = runtime.block_on(run(commands, {{"command", "printf '%s' \"$PATH\""}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["stdout"], std::string(quillory_base::sys::env("PATH").value()));
  EXPECT_EQ(quillory_testing::slurp(count), "probe\n");
}

}  // namespace
}  // namespace quillory::agent::shell
