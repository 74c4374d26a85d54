// Two launches of the real `quillory` program for one user, under a private X
// server and session bus, with private home, runtime and temporary folders;
// the second also from xdg-open, through the desktop entry that
// scripts/install-desktop-entry puts into a private data folder.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "app/shell/instance/instance.h"
#include "testing/child.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/require.h"
#include "testing/temp_dir.h"
#include "testing/x11.h"
#include "testing/xvfb.h"
#include "base/short_names.h"

// Last: Xlib defines macros (None, Status) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using namespace quillory_base::short_names;

using quillory_testing::eventually;
using quillory_testing::slurp;

// Each poll is an X round trip or a look at the process: no need to spin faster.
constexpr auto kPoll = 20ms;

// Calls `f(display, window)` for every top-level window titled `title` (GTK
// also titles its hidden leader window); true when one call returned true.
template <class F>
bool with_window(const std::string& display, const std::string& title, F f) {
  // A window may go away between listing and asking about it: that error is
  // an answer ("not there"), not a reason for Xlib to end the test program.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  bool found = false;
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
        if (title == name && f(d, children[i])) found = true;
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}

bool window_viewable(const std::string& display, const std::string& title) {
  return with_window(display, title, [](Display* d, Window w) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable;
  });
}

// What a window manager sends when the user closes the window.
bool ask_to_close(const std::string& display, const std::string& title) {
  return with_window(display, title, quillory_testing::send_close_request);
}

struct Launch {
  pid_t pid = -1;
  fs::path out;
  std::string output() const { return slurp(out); }
  bool wait_output(const std::string& text, std::chrono::seconds limit = 20s) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, limit, kPoll);
  }
  // The exit status once the process has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit = 20s) {
    std::optional<int> code;
    eventually(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) != pid) return false;
          pid = -1;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit, kPoll);
    return code;
  }
  void kill_now() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

class SecondLaunch : public quillory_testing::DesktopSuite {
 protected:

  void SetUp() override {
    for (const char* d : {"home", "run", "tmp"}) fs::create_directories(tmp_.path() / d);
    chmod(run_dir().c_str(), 0700);
  }
  void TearDown() override {
    for (auto& l : launches_) l.kill_now();
  }

  fs::path run_dir() const { return tmp_.path() / "run"; }
  fs::path socket_path() const { return run_dir() / "quillory-show.sock"; }
  fs::path lock_path() const { return tmp_.path() / "tmp" / ("quillory-" + std::to_string(getuid()) + ".lock"); }

  Launch& start(std::vector<std::string> args) {
    args.insert(args.begin(), QUILLORY_APP_EXE);
    return spawn(std::move(args));
  }

  // The program at the path `args[0]`, with the app's environment and `more`.
  Launch& spawn(std::vector<std::string> args, const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = {"DISPLAY=" + xvfb_->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                                    "PATH=/usr/bin:/bin", "NO_COLOR=1",
                                    "HOME=" + (tmp_.path() / "home").string(),
                                    "XDG_RUNTIME_DIR=" + run_dir().string(),
                                    "TMPDIR=" + (tmp_.path() / "tmp").string(),
                                    std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                                    std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES};
    env.insert(env.end(), more.begin(), more.end());
    Launch l;
    l.out = tmp_.path() / ("out" + std::to_string(launches_.size()) + ".txt");
    std::string out = l.out.string();
    auto argv = quillory_testing::exec_strings(args);
    auto envp = quillory_testing::exec_strings(env);
    l.pid = fork();
    if (l.pid == 0) {
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      if (f == nullptr || dup2(STDOUT_FILENO, STDERR_FILENO) < 0) _exit(90);
      execve(argv[0], argv.data(), envp.data());
      _exit(91);
    }
    launches_.push_back(l);
    return launches_.back();
  }

  // The first instance, once its show socket listens: a socket file of mode
  // 0600 (a stale one the test leaves has the umask's mode).
  Launch& start_first() {
    Launch& first = start({});
    EXPECT_TRUE(eventually(
        [&] {
          struct stat st{};
          return stat(socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0600;
        },
        20s, kPoll))
        << first.output();
    return first;
  }

  quillory_testing::TempDir tmp_;
  std::vector<Launch> launches_;
};


constexpr const char kSurfacing[] = "another Quillory instance is already running for this user \u2014 surfacing it";
constexpr const char kAsked[] = "a second launch asked for the main window";

TEST_F(SecondLaunch, SecondExitsAndTheFirstBringsItsWindowBackFromTheTrayOverAStaleSocket) {
  {
    // What a killed instance leaves behind: a socket file nobody listens on.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  struct stat st{};
  ASSERT_EQ(stat(socket_path().c_str(), &st), 0);
  ASSERT_NE(st.st_mode & 0777, 0600u);
  Launch& first = start_first();
  // The page (or the safety net) shows the window; closing it hides it to the tray.
  const std::string display = xvfb_->display();
  ASSERT_TRUE(eventually([&] { return window_viewable(display, "Quillory"); }, 10000ms, kPoll)) << first.output();
  // A close request that lands while the window is still being mapped can be
  // lost, so it is repeated until the window is hidden (hiding twice is harmless).
  ASSERT_TRUE(eventually(
      [&] {
        if (!window_viewable(display, "Quillory")) return true;
        ask_to_close(display, "Quillory");
        return false;
      },
      10000ms, kPoll))
      << first.output();
  std::size_t second_index = launches_.size();
  start({});
  Launch& second = launches_[second_index];
  Launch& first_again = launches_[0];
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  EXPECT_NE(second.output().find(kSurfacing), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("page load"), std::string::npos) << second.output();
  ASSERT_TRUE(first_again.wait_output(kAsked)) << first_again.output();
  EXPECT_TRUE(eventually([&] { return window_viewable(display, "Quillory"); }, 10000ms, kPoll)) << first_again.output();
}

TEST_F(SecondLaunch, LinkOfASecondLaunchIsDeliveredByTheFirst) {
  start_first();
  std::size_t second_index = launches_.size();
  start({"quillory://connect/123456789"});
  EXPECT_EQ(launches_[second_index].wait_exit(), 0) << launches_[second_index].output();
  Launch& first = launches_[0];
  ASSERT_TRUE(first.wait_output("deep link received source=second-launch kind=connect")) << first.output();
  EXPECT_EQ(first.output().find("123456789"), std::string::npos) << first.output();
}

TEST_F(SecondLaunch, BusyLockWithNobodyListeningOnlyWarns) {
  auto held = quillory::instance::take_lease(lock_path());
  ASSERT_EQ(held.state, quillory::instance::LeaseState::Held);
  Launch& l = start({});
  EXPECT_EQ(l.wait_exit(), 0) << l.output();
  EXPECT_NE(l.output().find("show socket: the running instance does not answer"), std::string::npos) << l.output();
  close(held.fd);
}

TEST_F(SecondLaunch, LockFileOfAnotherUserIsNotUsedAndTheAppRuns) {
  { std::ofstream(lock_path()).put('x'); }
  ASSERT_EQ(chown(lock_path().c_str(), 65534, 65534), 0);
  Launch& l = start({});
  EXPECT_TRUE(l.wait_output("single instance: the lock file is not this user's own")) << l.output();
  EXPECT_TRUE(l.wait_output("page load window=main")) << l.output();
}

// The desktop entry that `make run` installs (scripts/install-desktop-entry),
// with private data and configuration folders: only this test's entries and
// defaults count, none of the machine's.
class DesktopEntry : public SecondLaunch {
 protected:
  void SetUp() override {
    SecondLaunch::SetUp();
    for (const char* tool : {kXdgOpen, kXdgMime, "/usr/bin/update-desktop-database", "/usr/bin/desktop-file-validate"}) {
      QUILLORY_REQUIRE(::access(tool, X_OK) == 0, std::string("no ") + tool);
    }
  }

  static constexpr const char* kXdgOpen = "/usr/bin/xdg-open";
  static constexpr const char* kXdgMime = "/usr/bin/xdg-mime";

  fs::path data() const { return tmp_.path() / "data"; }
  fs::path entry() const { return data() / "applications" / "dev.quillory.app.desktop"; }
  std::vector<std::string> xdg() const {
    const std::string none = (tmp_.path() / "none").string();
    return {"XDG_DATA_HOME=" + data().string(), "XDG_CONFIG_HOME=" + (tmp_.path() / "config").string(),
            "XDG_DATA_DIRS=" + none, "XDG_CONFIG_DIRS=" + none, "XDG_CURRENT_DESKTOP=X-Generic"};
  }

  // Runs `args` to its end with the private folders; its exit status and output.
  std::pair<std::optional<int>, std::string> run(std::vector<std::string> args) {
    std::size_t index = launches_.size();
    spawn(std::move(args), xdg());
    std::optional<int> code = launches_[index].wait_exit();
    return {code, launches_[index].output()};
  }
  std::pair<std::optional<int>, std::string> install() {
    return run({"/bin/bash", std::string(QUILLORY_SOURCE_DIR) + "/scripts/install-desktop-entry", QUILLORY_APP_EXE});
  }
};

TEST_F(DesktopEntry, InstalledEntryIsTheSchemesHandlerAndXdgOpenHandsAJoinLinkToTheRunningApp) {
  auto [installed, said] = install();
  ASSERT_EQ(installed, 0) << said;
  EXPECT_NE(slurp(entry()).find(std::string("\nExec=") + QUILLORY_APP_EXE + " %u\n"), std::string::npos)
      << slurp(entry());
  auto [valid, complaints] = run({"/usr/bin/desktop-file-validate", entry().string()});
  EXPECT_EQ(valid, 0) << complaints;
  EXPECT_EQ(complaints, "");
  auto [queried, handler] = run({kXdgMime, "query", "default", "x-scheme-handler/quillory"});
  EXPECT_EQ(queried, 0) << handler;
  EXPECT_EQ(handler, "dev.quillory.app.desktop\n");

  const std::size_t first_index = launches_.size();
  start_first();
  const std::string secret = "Sx7-k2_Qw9Lm4Rt8Vb3N";
  auto [opened, why] = run({kXdgOpen, "quillory://j/AbCdEfGhIjKlMnOpQrStUv#" + secret});
  EXPECT_EQ(opened, 0) << why;
  Launch& first = launches_[first_index];
  ASSERT_TRUE(first.wait_output("deep link received source=second-launch kind=join")) << first.output();
  EXPECT_EQ(first.output().find(secret), std::string::npos) << first.output();
}

TEST_F(DesktopEntry, AnEntryAlreadyThereIsLeftAsItIs) {
  fs::create_directories(entry().parent_path());
  const std::string mine = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/mine %u\n";
  std::ofstream(entry()) << mine;
  auto [installed, said] = install();
  EXPECT_EQ(installed, 0) << said;
  EXPECT_NE(said.find("is already there; left as it is"), std::string::npos) << said;
  EXPECT_EQ(slurp(entry()), mine);
}

TEST_F(DesktopEntry, AnUnusableDataFolderFailsWithItsReasonAndWritesNothing) {
  { std::ofstream(data()) << "a file, not a folder"; }
  auto [installed, said] = install();
  EXPECT_EQ(installed, 1) << said;
  EXPECT_NE(said.find("install-desktop-entry: no desktop entry: cannot make " + (data() / "applications").string()),
            std::string::npos)
      << said;
  EXPECT_EQ(slurp(data()), "a file, not a folder");
}

}  // namespace
