#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/netns.h"
#include "testing/procfs.h"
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
  EXPECT_TRUE(quillory_testing::running(child));
  kill(child, SIGKILL);
  EXPECT_TRUE(quillory_testing::eventually([&] { return !quillory_testing::running(child); })) << "a zombie has ended";
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(quillory_testing::running(child));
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
