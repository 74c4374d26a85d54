#include "core/terminal/pty.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/rt/clock.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/procfs.h"
#include "testing/temp_dir.h"

namespace quillory_core::terminal::pty {
namespace {

using namespace std::chrono_literals;
using quillory_testing::eventually;
using quillory_testing::process_alive;

// /bin/sh running `script`, at home in `home`.
ShellSpec sh(const std::string& script, const std::filesystem::path& home) {
  return ShellSpec{"/bin/sh", {"-c", script}, {{"HOME", home.string()}}, home.string()};
}

// Reads the shell's output until it holds `needle`; everything read so far.
std::string read_until(PtyProc& p, std::string& seen, const std::string& needle) {
  EXPECT_TRUE(eventually([&] {
    while (auto chunk = p.try_read()) seen.append(chunk->begin(), chunk->end());
    return seen.find(needle) != std::string::npos;
  })) << "got: " << seen;
  return seen;
}

int count_threads(const std::string& name) {
  const auto names = quillory_testing::thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

bool entry_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(ShellSpec, UserShellIsALoginShellWithTermAndLangOnlyWithoutALocale) {
  struct Case {
    const char* name;
    std::optional<std::string> lc_all, lc_ctype, lang;
    bool lang_added;
  };
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, true},
      {"LANG empty", std::nullopt, std::nullopt, "", true},
      {"all empty", "", "", "", true},
      {"LC_CTYPE set", std::nullopt, "C.UTF-8", std::nullopt, false},
      {"LC_ALL set", "C", std::nullopt, "", false},
      {"LANG set", std::nullopt, std::nullopt, "de_DE.UTF-8", false},
  };
  quillory_testing::TempDir home;
  quillory_testing::ScopedEnv home_env("HOME", home.path().string());
  quillory_testing::ScopedEnv shell_env("SHELL", "/bin/sh");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quillory_testing::ScopedEnv lc_all("LC_ALL", c.lc_all), lc_ctype("LC_CTYPE", c.lc_ctype), lang("LANG", c.lang);
    const ShellSpec shell = ShellSpec::user_shell();
    std::vector<std::pair<std::string, std::string>> env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
    if (c.lang_added) env.emplace_back("LANG", "en_US.UTF-8");
    EXPECT_EQ(shell.env, env);
    EXPECT_EQ(shell.program, "/bin/sh");
    EXPECT_EQ(shell.args, std::vector<std::string>{"-l"});
    EXPECT_EQ(shell.cwd, home.path().string());
  }
}

TEST(ShellSpec, AMissingHomeGivesNoFolderAndAShellThatCannotRunIsPassedOver) {
  quillory_testing::TempDir dir;
  const auto not_executable = dir.path() / "shell";
  std::filesystem::create_directories(dir.path());
  { std::ofstream(not_executable) << "#!/bin/sh\n"; }
  quillory_testing::ScopedEnv home("HOME", (dir.path() / "missing").string());
  quillory_testing::ScopedEnv shell_env("SHELL", not_executable.string());
  const ShellSpec shell = ShellSpec::user_shell();
  EXPECT_FALSE(shell.cwd);
  EXPECT_NE(shell.program, not_executable.string());
  EXPECT_EQ(::access(shell.program.c_str(), X_OK), 0) << shell.program;
}

TEST(PtyProc, TheShellSeesItsSizeAtStartAndAfterAResize) {
  struct Case {
    std::uint16_t cols, rows;
    const char* at_start;
  };
  for (const Case& c : {Case{80, 24, "24 80"}, Case{0, 0, "1 1"}}) {
    SCOPED_TRACE(c.at_start);
    quillory_testing::TempDir home;
    auto wake = std::make_shared<rt::Notify>();
    auto p = PtyProc::spawn(sh("stty size; read line; stty size", home.path()), c.cols, c.rows, wake);
    ASSERT_TRUE(p) << p.error();
    std::string seen;
    read_until(*p, seen, std::string(c.at_start) + "\r\n");
    EXPECT_EQ(p->cols(), std::max<std::uint16_t>(c.cols, 1));
    ASSERT_TRUE(p->resize(132, 43));
    EXPECT_EQ(p->cols(), 132);
    ASSERT_TRUE(p->write(Bytes{'\n'}));
    read_until(*p, seen, "43 132\r\n");
    EXPECT_TRUE(eventually([&] { return p->written() == 1; }));
  }
}

TEST(PtyProc, TheExitIsReportedWithItsCodeAndASignalAsOneHundredTwentyEightPlusIt) {
  struct Case {
    const char* script;
    const char* exit;
  };
  for (const Case& c : {Case{"exit 3", "exit:3"}, Case{"exit 0", "exit:0"}, Case{"kill -TERM $$", "exit:143"}}) {
    SCOPED_TRACE(c.script);
    quillory_testing::TempDir home;
    auto p = PtyProc::spawn(sh(c.script, home.path()), 80, 24, std::make_shared<rt::Notify>());
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(eventually([&] { return p->exited().has_value(); }));
    EXPECT_EQ(p->exited(), std::optional<std::string>(c.exit));
  }
}

TEST(PtyProc, StopEndsAShellIgnoringHangUpAndItsChildAfterTheGraceAndLeavesNoZombie) {
  quillory_testing::TempDir home;
  rt::ManualClock clock;
  auto p = PtyProc::spawn(sh("trap '' HUP; sleep 1000 & echo child=$!; wait", home.path()), 80, 24,
                          std::make_shared<rt::Notify>(), clock);
  ASSERT_TRUE(p) << p.error();
  std::string seen;
  read_until(*p, seen, "\r\n");
  const pid_t shell = static_cast<pid_t>(*p->pid());
  const pid_t child = std::stoi(seen.substr(seen.find('=') + 1));
  ASSERT_TRUE(process_alive(child));
  EXPECT_EQ(::getsid(child), shell);
  p->stop();
  // The shell goes at once; its child ignores the hang-up and lives through the grace…
  EXPECT_TRUE(eventually([&] { return !process_alive(shell); }));
  EXPECT_TRUE(entry_exists(shell));  // not reaped yet: the sweep still needs its pid
  EXPECT_TRUE(process_alive(child));
  // …and is killed when it ends, the shell reaped after.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(kKillGrace);
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
  EXPECT_TRUE(eventually([&] { return !entry_exists(shell); }));
  ::waitpid(child, nullptr, 0);  // this test program adopted the orphan: reap it
  for (pid_t c : quillory_testing::children()) EXPECT_TRUE(process_alive(c)) << c << " is a zombie";
  EXPECT_TRUE(eventually([&] { return count_threads("term-kill") == 0; }));
}

TEST(PtyProc, StoppingTwiceSweepsOnce) {
  quillory_testing::TempDir home;
  rt::ManualClock clock;
  auto p = PtyProc::spawn(sh("sleep 1000", home.path()), 80, 24, std::make_shared<rt::Notify>(), clock);
  ASSERT_TRUE(p) << p.error();
  p->stop();
  p->stop();
  EXPECT_TRUE(p->stopped());
  EXPECT_FALSE(p->try_read());  // the output queue is closed
  ASSERT_TRUE(clock.wait_for_timers(1));  // the one sweep's grace
  EXPECT_EQ(clock.pending_timers(), 1u);
  ASSERT_TRUE(eventually([&] { return count_threads("term-kill") >= 1; }));  // waiting for it
  EXPECT_EQ(count_threads("term-kill"), 1);
  clock.advance(kKillGrace);
  EXPECT_TRUE(eventually([&] { return count_threads("term-kill") == 0; }));
}

TEST(PtyProc, TheShellHoldsOnlyItsTerminalOnTheStandardDescriptors) {
  quillory_testing::TempDir home;
  auto p = PtyProc::spawn(sh("exec sleep 1000", home.path()), 80, 24, std::make_shared<rt::Notify>());
  ASSERT_TRUE(p) << p.error();
  const auto proc_dir = std::filesystem::path("/proc") / std::to_string(*p->pid());
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink(proc_dir / "exe", ec).filename() == "sleep";
  }));
  // The exec closes the other descriptors just after it has switched programs.
  std::set<std::string> fds, targets;
  EXPECT_TRUE(eventually([&] {
    fds.clear();
    targets.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(proc_dir / "fd", ec)) {
      fds.insert(e.path().filename().string());
      targets.insert(std::filesystem::read_symlink(e.path(), ec).string());
    }
    return fds == std::set<std::string>{"0", "1", "2"};
  }));
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(targets.begin()->starts_with("/dev/pts/")) << *targets.begin();
}

TEST(PtyProc, AProgramThatCannotRunGivesTheSystemsTextAndLeavesNothing) {
  const auto before = quillory_testing::children();
  auto p = PtyProc::spawn(ShellSpec{"/nonexistent/quillory-shell", {}, {}, std::nullopt}, 80, 24,
                          std::make_shared<rt::Notify>());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "No such file or directory");
  quillory_testing::TempDir dir;
  auto no_dir = PtyProc::spawn(ShellSpec{"/bin/sh", {}, {}, (dir.path() / "missing").string()}, 80, 24,
                               std::make_shared<rt::Notify>());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "No such file or directory");  // from the child, before the shell ran
  EXPECT_EQ(quillory_testing::children(), before);
}

TEST(PtySession, TheScanFindsThisProcessAndItsGroup) {
  const auto pids = session::pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  const auto groups = session::groups(::getsid(0));
  EXPECT_NE(std::find(groups.begin(), groups.end(), ::getpgrp()), groups.end());
  EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end()));
  EXPECT_TRUE(session::groups(-5).empty());
}

}  // namespace
}  // namespace quillory_core::terminal::pty
