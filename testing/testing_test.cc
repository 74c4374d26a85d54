#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sys/sys.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/netns.h"
#include "testing/procfs.h"
#include "testing/require.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace quillory_testing {
namespace {

TEST(TempDir, IsRemovedWithReadOnlyContents) {
  std::filesystem::path where;
  {
    TempDir dir;
    where = dir.path();
    std::filesystem::create_directory(where / "ro");
    std::ofstream(where / "ro" / "f") << "x";
    std::filesystem::permissions(where / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(Slurp, GivesTheBytesAsWrittenAndNothingForAMissingFile) {
  TempDir dir;
  const std::string bytes("line\r\n\0\xff", 8);
  std::ofstream(dir.path() / "f", std::ios::binary) << bytes;
  EXPECT_EQ(slurp(dir.path() / "f"), bytes);
  EXPECT_EQ(slurp(dir.path() / "missing"), "");
}

TEST(Eventually, SeesAStateAnotherThreadReachesAndGivesUpOnOneNeverReached) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(eventually([&] { return set.load(); }));
  setter.join();
  int asked = 0;
  EXPECT_FALSE(eventually([&] { return ++asked < 0; }, std::chrono::milliseconds(30), std::chrono::milliseconds(10)));
  EXPECT_GE(asked, 2);  // at least one poll and the last look at the deadline
}

// What one QUILLORY_REQUIRE records, with QUILLORY_REQUIRE_ALL set to `all`
// (or unset), and whether the statements after it ran.
struct Required {
  std::vector<::testing::TestPartResult::Type> results;
  std::string message;
  bool went_on = false;
};

Required require_with(const char* all, bool met) {
  const auto before = quillory_base::sys::env(kRequireAllEnv);
  const std::optional<std::string> saved = before ? std::optional<std::string>(*before) : std::nullopt;
  if (all) ::setenv(kRequireAllEnv, all, 1);
  else ::unsetenv(kRequireAllEnv);
  Required out;
  ::testing::TestPartResultArray recorded;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &recorded);
    [&] {
      QUILLORY_REQUIRE(met, "no widget");
      out.went_on = true;
    }();
  }
  if (saved) ::setenv(kRequireAllEnv, saved->c_str(), 1);
  else ::unsetenv(kRequireAllEnv);
  for (int i = 0; i < recorded.size(); ++i) {
    out.results.push_back(recorded.GetTestPartResult(i).type());
    out.message += recorded.GetTestPartResult(i).message();
  }
  return out;
}

TEST(Require, SkipsByHandFailsInTheCompleteRunAndPassesWhenMet) {
  using Type = ::testing::TestPartResult::Type;
  struct Case {
    const char* all;
    bool met;
    std::vector<Type> results;
    bool went_on;
  };
  const Case cases[] = {
      {nullptr, false, {Type::kSkip}, false},
      {"0", false, {Type::kSkip}, false},
      {"1", false, {Type::kFatalFailure}, false},
      {nullptr, true, {}, true},
      {"1", true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("QUILLORY_REQUIRE_ALL=") + (c.all ? c.all : "(unset)") + " met=" + (c.met ? "yes" : "no"));
    const Required r = require_with(c.all, c.met);
    EXPECT_EQ(r.results, c.results);
    EXPECT_EQ(r.went_on, c.went_on);
    if (!c.results.empty()) EXPECT_NE(r.message.find("no widget"), std::string::npos) << r.message;
  }
}

TEST(EndChildren, EndsAnOrphanedGrandchildEvenWhenItIgnoresTerm) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  // The child leaves a grandchild behind and exits: the grandchild comes to
  // this program, which every test main makes the reaper of its orphans.
  auto child = Child::spawn({"sh", "-c", "(trap '' TERM; exec sleep 60) & echo $! > " + pid_file.string()});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait_for(std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return !slurp(pid_file).empty(); }));
  const pid_t grandchild = std::stoi(slurp(pid_file));
  ASSERT_TRUE(process_alive(grandchild));
  EXPECT_EQ(end_children(std::chrono::milliseconds(100)), 1);
  EXPECT_FALSE(process_alive(grandchild));
  EXPECT_EQ(end_children(std::chrono::milliseconds(100)), 0);
}

TEST(Procfs, SeesNamedThreadsChildrenAndTheirEnd) {
  std::atomic<bool> named{false}, done{false};
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "procfs-probe");
    named = true;
    quillory_testing::eventually([&] { return done.load(); });
  });
  ASSERT_TRUE(quillory_testing::eventually([&] { return named.load(); }));
  auto names = quillory_testing::thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "procfs-probe"), names.end());
  done = true;
  t.join();

  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  auto below = quillory_testing::descendants(getpid());
  EXPECT_NE(std::find(below.begin(), below.end(), child), below.end());
  const auto tree = quillory_testing::process_tree(getpid());
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree.front(), getpid());
  EXPECT_EQ(std::vector<pid_t>(tree.begin() + 1, tree.end()), below);
  EXPECT_TRUE(quillory_testing::process_alive(child));
  kill(child, SIGKILL);
  EXPECT_TRUE(quillory_testing::eventually([&] { return !quillory_testing::process_alive(child); })) << "a zombie has ended";
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(quillory_testing::process_alive(child));
}

// A child that used a known amount of processor time and ended: its time is
// its own while it is a zombie, and its parent's once waited for.
TEST(Procfs, AChildsTimeMovesToItsParentWhenWaitedFor) {
  constexpr double kSpin = 0.3;  // seconds of the child's own processor time
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto before = quillory_testing::cpu_ticks(getpid());
  ASSERT_TRUE(before);
  const pid_t child = fork();
  if (child == 0) {
    timespec t{};
    do {
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    } while (static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 < kSpin);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(quillory_testing::eventually([&] { return !quillory_testing::process_alive(child); }));
  const auto own = quillory_testing::cpu_ticks(child);
  ASSERT_TRUE(own) << "a zombie still has its stat";
  EXPECT_GE(static_cast<double>(*own) / hz, kSpin - 0.05);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(quillory_testing::cpu_ticks(child)) << "gone once waited for";
  const auto after = quillory_testing::cpu_ticks(getpid());
  ASSERT_TRUE(after);
  EXPECT_GE(*after - *before, *own);
}

TEST(Netns, OnlyLoopbackIsReachable) {
  // This program runs in its own namespace: loopback works, nothing else is routed.
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(9);
  out.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1, a documentation address
  EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&out), sizeof out), 0);
  ::close(s);
}

TEST(Xvfb, StartsOnAFreeDisplayAndAcceptsClients) {
  auto x = Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(x->display().front(), ':');
  const std::string cmd = "xdpyinfo -display " + x->display() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(DbusSession, GivesAnAddress) {
  auto bus = DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  EXPECT_NE(bus->address().find("unix:"), std::string::npos);
}

}  // namespace
}  // namespace quillory_testing
