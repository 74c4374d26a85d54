#include "app/agent/tools/shell.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/mountns.h"
#include "testing/procfs.h"
#include "testing/temp_dir.h"

namespace quillory::agent::shell {
namespace {

using quillory_testing::eventually;
using namespace std::chrono_literals;

constexpr const char* kLogger = "quillory_app::agent::shell";

class ShellRun : public ::testing::Test {
 protected:
  ~ShellRun() override {
    // Nothing the commands started outlives them (the keeper reaps the shells).
    EXPECT_TRUE(eventually([&] { return running(commands_).empty(); }, 20s));
    EXPECT_TRUE(eventually([] {
      for (pid_t p : quillory_testing::descendants(::getpid()))
        if (quillory_testing::process_alive(p)) return false;
      return true;
    }, 20s));
  }

  std::expected<json::Value, std::string> run_args(json::Value args) {
    return runtime_.block_on(run(commands_, std::move(args)));
  }
  json::Value ok(json::Value args) {
    auto r = run_args(std::move(args));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : json::Value();
  }

  Commands commands_;  // outlives the runtime's runs
  rt::Runtime runtime_{{.worker_threads = 2}};
};

TEST(ShellTimeout, EffectiveValue) {
  const std::vector<std::pair<json::Value, std::int64_t>> cases = {
      {0, 1}, {601, 600}, {-5, 60}, {2.5, 60}, {"30", 60}, {nullptr, 60}, {7, 7}, {600, 600}};
  for (const auto& [in, want] : cases) EXPECT_EQ(timeout_seconds(in), want) << in.dump();
}

std::string bytes_of(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(ShellCapture, KeepsHeadAndTailAndCountsTheRest) {
  Capture whole;
  whole.push(bytes_of(kHeadBytes + kTailBytes));
  EXPECT_EQ(whole.text(), std::make_pair(bytes_of(65536), false));

  Capture one_more;
  one_more.push(bytes_of(65537));
  EXPECT_EQ(one_more.text().first, bytes_of(49152) + "\n[… 1 bytes not shown …]\n" + bytes_of(16384));
  EXPECT_TRUE(one_more.text().second);

  // 100,000 bytes in small pieces: the ring keeps the last ones in order.
  std::string all;
  for (std::size_t i = 0; i < 100000; ++i) all.push_back(static_cast<char>('a' + i % 26));
  Capture pieces;
  for (std::size_t at = 0; at < all.size(); at += 777) pieces.push(std::string_view(all).substr(at, 777));
  EXPECT_EQ(pieces.received(), 100000u);
  EXPECT_EQ(pieces.text().first,
            all.substr(0, 49152) + "\n[… 34464 bytes not shown …]\n" + all.substr(100000 - 16384));
}

TEST(ShellCapture, CharacterCutAtTheHeadBoundaryShowsReplacement) {
  Capture c;
  c.push(bytes_of(kHeadBytes - 1) + "\xc3\xa9" + "z");  // é split over head and tail
  const std::string text = c.text().first;
  EXPECT_EQ(text, bytes_of(kHeadBytes - 1) + "\xef\xbf\xbd" + "\xef\xbf\xbd" + "z");
  EXPECT_FALSE(c.text().second);
}

TEST_F(ShellRun, ArgumentsAndExitCodes) {
  EXPECT_EQ(run_args({{"command", "   "}}).error(), kEmptyCommandText);
  EXPECT_EQ(run_args(json::Value::object()).error(), "missing string argument `command`");
  EXPECT_EQ(run_args({{"command", 5}}).error(), "missing string argument `command`");

  // Surrounding spaces are the command's own.
  auto spaced = ok({{"command", "  printf '%s' \"  x  \"  "}});
  EXPECT_EQ(spaced["stdout"], "  x  ");
  EXPECT_EQ(spaced["exit_code"], 0);
  EXPECT_EQ(spaced["shell"], "bash");
  EXPECT_EQ(spaced["timeout_seconds"], 60);
  EXPECT_EQ(spaced["timed_out"], false);
  EXPECT_TRUE(spaced["duration_ms"].is_number_integer());

  EXPECT_EQ(ok({{"command", "echo oops >&2; exit 3"}})["exit_code"], 3);
  EXPECT_EQ(ok({{"command", "echo oops >&2; exit 3"}})["stderr"], "oops\n");
  auto killed = ok({{"command", "kill -9 $$"}});
  EXPECT_TRUE(killed["exit_code"].is_null());
  EXPECT_EQ(killed["timed_out"], false);
}

TEST_F(ShellRun, StandardInput) {
  EXPECT_EQ(ok({{"command", "cat"}, {"stdin", "line one\nline two"}})["stdout"], "line one\nline two");
  // Without stdin the command sees the end of its input at once.
  EXPECT_EQ(ok({{"command", "cat; echo done"}})["stdout"], "done\n");
  EXPECT_EQ(ok({{"command", "cat; echo done"}, {"stdin", 4}})["stdout"], "done\n");
}

TEST_F(ShellRun, LargeOutputIsBounded) {
  auto r = ok({{"command", "head -c 100000 /dev/zero | tr '\\0' b; head -c 65537 /dev/zero | tr '\\0' c >&2"}});
  EXPECT_EQ(r["stdout"], bytes_of(49152, 'b') + "\n[… 34464 bytes not shown …]\n" + bytes_of(16384, 'b'));
  EXPECT_EQ(r["stdout_truncated"], true);
  EXPECT_EQ(r["stderr"], bytes_of(49152, 'c') + "\n[… 1 bytes not shown …]\n" + bytes_of(16384, 'c'));
  EXPECT_EQ(r["stderr_truncated"], true);
}

std::vector<pid_t> pids_in(const std::string& out) {
  std::istringstream in(out);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

TEST_F(ShellRun, TimeOutKillsTheWholeGroup) {
  auto r = ok({{"command", "sleep 300 >/dev/null 2>&1 & echo $!; sleep 300 >/dev/null 2>&1 & echo $!; wait"},
               {"timeout_seconds", 1}});
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_TRUE(r["exit_code"].is_null());
  EXPECT_EQ(r["timeout_seconds"], 1);
  const auto pids = pids_in(r["stdout"].get<std::string>());
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(p); }));
}

TEST_F(ShellRun, BackgroundJobHoldingOutputRunsUntilStopAll) {
  auto logs = quillory_testing::capture_logs(kLogger, spdlog::level::debug);
  quillory_base::log::get(kLogger)->set_level(spdlog::level::debug);
  logs->take();
  auto r = ok({{"command", "sleep 300 2>/dev/null & echo $!"}});
  EXPECT_EQ(r["exit_code"], 0);
  const auto pids = pids_in(r["stdout"].get<std::string>());
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{std::string(kLeftOpenLog)}));
  // The finished shell stays registered while its job runs.
  EXPECT_TRUE(quillory_testing::process_alive(pids[0]));
  EXPECT_EQ(running(commands_).size(), 1u);
  stop_all(commands_);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{std::string(kStoppingLog) + " (n: 1)"}));
  EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(pids[0]); }));
}

TEST_F(ShellRun, StopCollectsTheKeptShellsAndLeavesTheirJobsRunning) {
  const auto started = [&] {
    auto pids = pids_in(ok({{"command", "sleep 300 >/dev/null 2>&1 & echo $$ $!"}})["stdout"].get<std::string>());
    EXPECT_EQ(pids.size(), 2u);
    pids.resize(2);
    return pids;  // the shell, its job
  };
  const auto first = started();
  EXPECT_EQ(running(commands_), std::vector<std::uint32_t>{static_cast<std::uint32_t>(first[0])});
  commands_.stop();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first[0])));  // collected, no zombie left
  EXPECT_TRUE(running(commands_).empty());
  EXPECT_TRUE(quillory_testing::process_alive(first[1]));
  // A shell handed over after the stop is collected at once.
  const auto second = started();
  EXPECT_TRUE(eventually([&] { return running(commands_).empty(); }));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(second[0])));
  EXPECT_TRUE(quillory_testing::process_alive(second[1]));
  for (const pid_t job : {first[1], second[1]}) ::kill(job, SIGKILL);
  for (const pid_t job : {first[1], second[1]})
    EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(job); }));
}

TEST_F(ShellRun, StopAllEndsEveryRunningCommand) {
  auto logs = quillory_testing::capture_logs(kLogger);
  logs->take();
  stop_all(commands_);
  EXPECT_TRUE(logs->take().empty()) << "nothing runs: nothing to say";

  auto a = rt::spawn(runtime_, run(commands_, {{"command", "sleep 300"}, {"timeout_seconds", 600}}), "a");
  auto b = rt::spawn(runtime_, run(commands_, {{"command", "sleep 300; echo never"}, {"stdin", "x"}}), "b");
  ASSERT_TRUE(eventually([&] { return running(commands_).size() == 2; }));
  stop_all(commands_);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{std::string(kStoppingLog) + " (n: 2)"}));
  for (auto* t : {&a, &b}) {
    auto r = t->block();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE((*r)["exit_code"].is_null());
    EXPECT_EQ((*r)["timed_out"], false);
  }
}

TEST_F(ShellRun, NothingOfACommandReachesTheLog) {
  quillory_testing::SecretWatch watch({"c0mmand-text", "st4in-text", "0utput-text"});
  quillory_base::log::get(kLogger)->set_level(spdlog::level::trace);
  ok({{"command", "echo c0mmand-text >/dev/null; cat; echo 0utput-text; exit 4"}, {"stdin", "st4in-text"}});
  auto t = rt::spawn(runtime_, run(commands_, {{"command", "sleep 300; echo c0mmand-text"}}), "t");
  ASSERT_TRUE(eventually([&] { return running(commands_).size() == 1; }));
  stop_all(commands_);
  (void)t.block();
}

TEST_F(ShellRun, AbandonedRunKillsItsShell) {
  auto t = rt::spawn(runtime_, run(commands_, {{"command", "sleep 300"}}), "abandoned");
  ASSERT_TRUE(eventually([&] { return running(commands_).size() == 1; }));
  t = {};  // dropped: the shell is killed, its entry goes
}

TEST_F(ShellRun, WithoutBashTheShellIsSh) {
  // The spawning thread exists first, outside the namespace below.
  ASSERT_TRUE(ok({{"command", "true"}})["shell"] == "bash");
  json::Value result;
  std::string failure;
  std::thread inside([&] {
    const std::string dash = quillory_testing::slurp("/usr/bin/dash");
    if (auto r = quillory_testing::enter_private_mountns(); !r) return void(failure = r.error());
    if (auto r = quillory_testing::mount_tmpfs("/usr/bin"); !r) return void(failure = r.error());
    if (auto r = quillory_testing::place_file("/usr/bin/sh", dash, 0755); !r) return void(failure = r.error());
    rt::Runtime runtime({.worker_threads = 1});
    auto r = runtime.block_on(run(commands_, {{"command", "echo fine"}, {"cwd", "/"}}));
    if (!r) return void(failure = r.error());
    result = *r;
  });
  inside.join();
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(result["shell"], "sh");
  EXPECT_EQ(result["stdout"], "fine\n");
}

class WorkingDir : public ::testing::Test {
 protected:
  quillory_testing::TempDir home_;
};

TEST_F(WorkingDir, HomeTildeAndLiteral) {
  std::filesystem::create_directory(home_.path() / "projects");
  quillory_testing::ScopedEnv env("HOME", home_.path().string());
  EXPECT_EQ(working_dir(std::nullopt), home_.path().string());
  EXPECT_EQ(working_dir("  "), home_.path().string());
  EXPECT_EQ(working_dir("~"), home_.path().string());
  EXPECT_EQ(working_dir(" ~/projects "), (home_.path() / "projects").string());
  EXPECT_EQ(working_dir("~other").error(), "The directory ~other does not exist.");
  EXPECT_EQ(working_dir((home_.path() / "none").string()).error(),
            "The directory " + (home_.path() / "none").string() + " does not exist.");
}

TEST_F(WorkingDir, NoHome) {
  quillory_testing::ScopedEnv env("HOME", "");
  EXPECT_EQ(working_dir(std::nullopt).error(), kNoHomeGiveCwdText);
  EXPECT_EQ(working_dir("~/x").error(), kNoHomeText);
  EXPECT_EQ(working_dir("/").value(), "/");
}

TEST_F(ShellRun, CwdIsUsedAndReported) {
  quillory_testing::TempDir home;
  std::filesystem::create_directory(home.path() / "projects");
  quillory_testing::ScopedEnv env("HOME", home.path().string());
  auto r = ok({{"command", "pwd"}, {"cwd", "~/projects"}});
  EXPECT_EQ(r["stdout"], (home.path() / "projects").string() + "\n");
  EXPECT_EQ(r["cwd"], (home.path() / "projects").string());
  EXPECT_EQ(run_args({{"command", "pwd"}, {"cwd", "~nobody-here"}}).error(), "The directory ~nobody-here does not exist.");
}

// A login shell that prints noise of its own around what it is asked to run.
TEST(ShellLoginPath, NoiseAroundTheMarkersIsIgnored) {
  quillory_testing::TempDir dir;
  const auto fake = dir.path() / "noisy-sh";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\necho 'Welcome _QUILL'\nPATH=/opt/tools/bin:/usr/bin:/bin\neval \"$4\"\necho ' bye'\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  EXPECT_EQ(probe_path(fake.string(), 5000ms), "/opt/tools/bin:/usr/bin:/bin");

  const auto silent = dir.path() / "silent-sh";
  {
    std::ofstream f(silent);
    f << "#!/bin/sh\necho no markers here\n";
  }
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  EXPECT_EQ(probe_path(silent.string(), 5000ms), std::nullopt);
  EXPECT_EQ(probe_path((dir.path() / "missing").string(), 5000ms), std::nullopt);
}

}  // namespace
}  // namespace quillory::agent::shell
