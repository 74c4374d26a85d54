// Runs the real `quillory` program under a private X server and session bus,
// with a stand-in libEGL that the start-up GL probe loads.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/other_user.h"
#include "testing/procfs.h"
#include "testing/require.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"
#include "base/short_names.h"

namespace {

using namespace std::chrono_literals;
using namespace quillory_base::short_names;

using quillory_testing::descendants;
using quillory_testing::eventually;
using quillory_testing::process_alive;
using quillory_testing::thread_names;
using quillory_testing::slurp;

// What quitting may take: the app promises to be gone within this long.
constexpr auto kQuitLimit = 2s;

std::string today_utc() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class AppRun : public quillory_testing::DesktopSuite {
 protected:

  void TearDown() override { stop(); }

  // Starts the app with a clean environment plus `extra`; stdout and stderr
  // go to out(). With `soft_files` it starts with that soft descriptor limit.
  void start(std::vector<std::string> extra, std::vector<std::string> args, bool with_home = true,
             std::optional<rlim_t> soft_files = std::nullopt) {
    std::vector<std::string> env = {"DISPLAY=" + xvfb_->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                                    "PATH=/usr/bin:/bin", "NO_COLOR=1",
                                    std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                                    std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES};
    if (with_home) env.push_back("HOME=" + (tmp_.path() / "home").string());
    env.push_back("TMPDIR=" + tmp_.path().string());  // a lock and show socket of this test's own
    env.insert(env.end(), extra.begin(), extra.end());
    args.insert(args.begin(), QUILLORY_APP_EXE);
    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::freopen(out().c_str(), "w", stdout);
      if (f == nullptr || dup2(STDOUT_FILENO, STDERR_FILENO) < 0) _exit(90);
      if (soft_files) {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0) _exit(92);
        files.rlim_cur = *soft_files;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(92);
      }
      auto argv = quillory_testing::exec_strings(args);
      auto envp = quillory_testing::exec_strings(env);
      execve(argv[0], argv.data(), envp.data());
      _exit(91);
    }
  }

  // Waits up to `limit` for the app to end by itself; its wait status.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
    pid_ = -1;
    return status;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits for `text` on the app's output; how long after the start it came.
  std::optional<std::chrono::steady_clock::duration> wait_for_output(const std::string& text,
                                                                     std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (slurp(out()).find(text) != std::string::npos) return std::chrono::steady_clock::now() - started_;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  fs::path out() const { return tmp_.path() / "out.txt"; }
  fs::path log_file() const {
    return tmp_.path() / "home" / ".local" / "share" / "dev.quillory.app" / "logs" / ("quillory." + today_utc() + ".log");
  }

  quillory_testing::TempDir tmp_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
};


TEST_F(AppRun, SoftwareGlTurnsCompositingOffAndThePageShowsTheMainWindow) {
  start({"STUB_GLES_RENDERER=llvmpipe (stub 1.0, 128 bits)"},
        {"--connect", "123456789", "--connect-pw", "hunter2-secret", "--mode", "game"});
  ASSERT_TRUE(wait_for_output("page load window=main url=quillory-app://localhost/ event=finished")) << slurp(out());
  std::string cmdline = slurp(fs::path("/proc") / std::to_string(pid_) / "cmdline");
  EXPECT_NE(cmdline.find("--connect-pw"), std::string::npos);
  EXPECT_EQ(cmdline.find("hunter2"), std::string::npos);
  // The embedded page shows the main window itself: the safety net stays quiet.
  EXPECT_FALSE(wait_for_output("the safety net shows it", 5s)) << slurp(out());
  stop();

  std::string file = slurp(log_file());
  for (const char* line : {
           " INFO quillory::logging: log file enabled dir=",
           " INFO quillory::lifecycle: Quillory starting version=",
           " INFO quillory::lifecycle: auto-connect target set from CLI id=123456789 mode=game\n",
           " INFO quillory::lifecycle: software GL: UI accelerated compositing off renderer=llvmpipe (stub 1.0, "
           "128 bits)\n",
           " INFO quillory::lifecycle: webview environment nvidia=false dmabuf_off=none compositing_off=1 "
           "gdk_backend=x11 appimage=false\n",
           " INFO quillory::shell::assets: Asset `/` not found; fallback to index.html\n",
       }) {
    EXPECT_NE(file.find(line), std::string::npos) << line << "\n--- log file:\n" << file;
  }
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  EXPECT_EQ(slurp(out()).find("hunter2"), std::string::npos);
}

// A join link admits its holder without a password. Started with one, the
// app has it out of its command line by the time it reads it: another local
// user reading /proc/<pid>/cmdline then finds neither the link's secret nor
// its id. Started with a soft descriptor limit below the hard one, the app
// runs with the hard one.
TEST_F(AppRun, ALaunchLinkIsGoneFromTheCommandLineAndTheDescriptorLimitIsTheHardOne) {
  QUILLORY_REQUIRE(::geteuid() == 0, "becoming another user needs root");
  const std::string id = "AbCdEfGhIjKlMnOpQrStUv", secret = "s3cretS3cretS3cretS3cret";
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GT(files.rlim_max, rlim_t{512});
  start({}, {"quillory://j/" + id + "#" + secret}, true, rlim_t{512});
  ASSERT_TRUE(wait_for_output("deep link received source=launch kind=join")) << slurp(out());
  const fs::path cmdline = fs::path("/proc") / std::to_string(pid_) / "cmdline";
  const std::string seen =
      quillory_testing::run_as(quillory_testing::kOtherUser, [&] { return slurp(cmdline); });
  EXPECT_TRUE(seen.starts_with(std::string(QUILLORY_APP_EXE) + '\0')) << seen;  // the read itself worked
  EXPECT_EQ(seen.find(secret), std::string::npos) << seen;
  EXPECT_EQ(seen.find(id), std::string::npos) << seen;
  const auto limit = quillory_testing::open_files_limit(pid_);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->first, std::to_string(files.rlim_max));
  EXPECT_EQ(limit->second, std::to_string(files.rlim_max));
  stop();
  EXPECT_EQ(slurp(log_file()).find(secret), std::string::npos);
}

TEST_F(AppRun, HangingGlProbeIsKilledAtThreeSecondsAndCompositingStaysOn) {
  start({"STUB_EGL_HANG=1"}, {});
  auto began = wait_for_output("Quillory starting");
  ASSERT_TRUE(began) << slurp(out());
  EXPECT_GE(*began, 3s);
  ASSERT_TRUE(wait_for_output("webview environment")) << slurp(out());
  std::string output = slurp(out());
  EXPECT_EQ(output.find("software GL"), std::string::npos);
  EXPECT_NE(output.find("compositing_off=none"), std::string::npos) << output;
  // The hung probe child is gone: no child of the app runs the app's program.
  std::istringstream children(
      slurp(fs::path("/proc") / std::to_string(pid_) / "task" / std::to_string(pid_) / "children"));
  for (std::string child; children >> child;) {
    std::error_code ec;
    auto exe = fs::read_symlink(fs::path("/proc") / child / "exe", ec);
    EXPECT_NE(exe, fs::path(QUILLORY_APP_EXE)) << "child " << child;
  }
}

TEST_F(AppRun, WithoutHomeLogsToStdoutOnlyWithTheWarning) {
  start({}, {}, /*with_home=*/false);
  ASSERT_TRUE(wait_for_output("Quillory starting")) << slurp(out());
  EXPECT_NE(slurp(out()).find(" WARN quillory::logging: log directory unavailable \u2014 logging to stdout only\n"),
            std::string::npos)
      << slurp(out());
  EXPECT_FALSE(fs::exists(tmp_.path() / "home"));
}

TEST_F(AppRun, SigtermStopsEverythingAndExitsWithZero) {
  start({}, {});
  ASSERT_TRUE(wait_for_output("page load window=main url=quillory-app://localhost/ event=finished")) << slurp(out());
  const auto threads = thread_names(pid_);
  for (const char* name : {"rt-w0", "rt-b0", "sdl-pads", "pad-watch", "show-watch"}) {
    EXPECT_NE(std::find(threads.begin(), threads.end(), name), threads.end()) << name << " runs while the app does";
  }
  const auto children = descendants(pid_);
  EXPECT_FALSE(children.empty()) << "the web view's processes";
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  auto status = wait_exit(kQuitLimit);
  ASSERT_TRUE(status) << "still running\n" << slurp(out());
  ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << slurp(out());
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string output = slurp(out());
  const auto line = output.find("exit: stopped code=0 threads=");
  ASSERT_NE(line, std::string::npos) << output;
  std::string left = output.substr(line, output.find('\n', line) - line);
  for (const char* name : {"rt-", "sdl-pads", "pad-watch", "show-watch", "netwatch"}) {
    EXPECT_EQ(left.find(name), std::string::npos) << name << " outlived the run: " << left;
  }
  for (pid_t child : children) {
    EXPECT_TRUE(eventually([&] { return !process_alive(child); })) << "child " << child << " outlived the app";
  }
}

}  // namespace
