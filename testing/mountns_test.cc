// The private mount namespace: what the test places is seen inside, while a
// thread that stayed outside still sees the machine's own files.
#include "testing/mountns.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/files.h"
#include "base/short_names.h"

using namespace quillory_base::short_names;
using quillory_testing::slurp;

namespace {

// A thread started before the namespace is entered stays outside it.
class Outside {
 public:
  Outside() : thread_([this] { loop(); }) {}
  ~Outside() {
    ask([] { return std::string(); }, true);
    thread_.join();
  }
  std::string ask(std::function<std::string()> fn, bool last = false) {
    std::unique_lock lock(mu_);
    job_ = std::move(fn);
    done_ = false;
    stop_ = last;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    return answer_;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return job_ != nullptr; });
      answer_ = job_();
      job_ = nullptr;
      done_ = true;
      cv_.notify_all();
      if (stop_) return;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<std::string()> job_;
  std::string answer_;
  bool done_ = false;
  bool stop_ = false;
  std::thread thread_;
};

TEST(MountNamespace, PlacedFilesAndTmpfsStayInside) {
  const std::string passwd = slurp("/etc/passwd");
  const std::string group = slurp("/etc/group");
  ASSERT_FALSE(fs::exists("/etc/quillory-mountns-test"));
  ASSERT_FALSE(fs::exists("/var/lib/quillory-mountns-test"));
  Outside outside;

  auto entered = quillory_testing::enter_private_mountns();
  ASSERT_TRUE(entered) << entered.error();
  ASSERT_TRUE(quillory_testing::place_file("/etc/group", "wheel:x:10:\n"));
  ASSERT_TRUE(quillory_testing::place_file("/etc/quillory-mountns-test/a.conf", "a\n", 0600));
  ASSERT_TRUE(quillory_testing::mount_tmpfs("/var/lib/quillory-mountns-test", 0700));
  std::ofstream("/var/lib/quillory-mountns-test/f") << "x";
  std::ofstream("/tmp/mountns-test-file") << "x";

  EXPECT_EQ(slurp("/etc/group"), "wheel:x:10:\n");
  EXPECT_EQ(slurp("/etc/quillory-mountns-test/a.conf"), "a\n");
  EXPECT_EQ((fs::status("/etc/quillory-mountns-test/a.conf").permissions() & fs::perms::mask), fs::perms(0600));
  EXPECT_EQ(slurp("/etc/passwd"), passwd);  // the rest of a shadowed directory reads as before
  struct statfs st{};
  ASSERT_EQ(::statfs("/var/lib/quillory-mountns-test", &st), 0);
  EXPECT_EQ(st.f_type, TMPFS_MAGIC);
  ASSERT_TRUE(quillory_testing::place_file("/etc/group", "sudo:x:27:\n"));  // again: rewritten
  EXPECT_EQ(slurp("/etc/group"), "sudo:x:27:\n");

  EXPECT_EQ(outside.ask([] { return slurp("/etc/group"); }), group);
  EXPECT_EQ(outside.ask([] { return std::string(fs::exists("/etc/quillory-mountns-test") ? "yes" : "no"); }), "no");
  EXPECT_EQ(outside.ask([] { return std::string(fs::exists("/var/lib/quillory-mountns-test") ? "yes" : "no"); }),
            "no");
  EXPECT_EQ(outside.ask([] { return std::string(fs::exists("/tmp/mountns-test-file") ? "yes" : "no"); }), "no");
}

TEST(MountNamespace, ASizedTmpfsRefusesWhatDoesNotFit) {
  auto entered = quillory_testing::enter_private_mountns();
  ASSERT_TRUE(entered) << entered.error();
  ASSERT_TRUE(quillory_testing::mount_tmpfs("/tmp/sized", 0700, 64 << 10));
  struct statfs st{};
  ASSERT_EQ(::statfs("/tmp/sized", &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.f_blocks) * st.f_bsize, 64u << 10);
  std::ofstream out("/tmp/sized/big", std::ios::binary);
  const std::string block(128 << 10, 'x');
  out << block << std::flush;
  EXPECT_FALSE(out.good());
}

// A tree of the test under /tmp (a clone there) is the real one inside, with
// the folders above it as they are, while the rest of /tmp is fresh.
TEST(MountNamespace, AFolderUnderTmpToKeepStaysVisible) {
  Outside outside;
  const fs::path top = outside.ask([] {
    char tmpl[] = "/tmp/mountns-keep-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string();
    fs::create_directories(fs::path(tmpl) / "clone" / "build");
    std::ofstream(fs::path(tmpl) / "clone" / "build" / "program") << "x";
    std::ofstream(fs::path(tmpl) / "beside") << "x";
    return std::string(tmpl);
  });
  ASSERT_FALSE(top.empty());
  const fs::path tree = top / "clone";

  auto entered = quillory_testing::enter_private_mountns({tree / "build", tree, "/usr", "/tmp"});
  ASSERT_TRUE(entered) << entered.error();
  EXPECT_EQ(slurp(tree / "build" / "program"), "x");
  EXPECT_FALSE(fs::exists(top / "beside"));  // only the tree itself
  EXPECT_EQ(fs::status(top).permissions() & fs::perms::mask, fs::perms(0700));  // as mkdtemp made it
  std::ofstream(tree / "build" / "written-inside") << "y";
  std::ofstream("/tmp/mountns-test-file") << "x";

  EXPECT_EQ(outside.ask([&] { return slurp(tree / "build" / "written-inside"); }), "y");
  EXPECT_EQ(outside.ask([] { return std::string(fs::exists("/tmp/mountns-test-file") ? "yes" : "no"); }), "no");
  outside.ask([&] {
    fs::remove_all(top);
    return std::string();
  });
}

// A tmpfs over a parent of a tree to keep (a clone under /var/lib, say)
// leaves the tree as it is, with the folders above it made as the real
// ones, and shows nothing else.
TEST(MountNamespace, ATmpfsOverAParentOfAFolderToKeepLeavesItVisible) {
  auto entered = quillory_testing::enter_private_mountns();
  ASSERT_TRUE(entered) << entered.error();
  const fs::path top = "/tmp/mountns-parent";
  fs::create_directories(top / "clone" / "build");
  fs::permissions(top / "clone", fs::perms(0750));
  std::ofstream(top / "clone" / "build" / "program") << "x";
  std::ofstream(top / "beside") << "x";

  ASSERT_TRUE(quillory_testing::mount_tmpfs(top, 0755, std::nullopt, {top / "clone" / "build/", "/usr"}));
  EXPECT_EQ(slurp(top / "clone" / "build" / "program"), "x");
  EXPECT_FALSE(fs::exists(top / "beside"));
  EXPECT_EQ(fs::status(top / "clone").permissions() & fs::perms::mask, fs::perms(0750));
  struct statfs st{};
  ASSERT_EQ(::statfs(top.c_str(), &st), 0);
  EXPECT_EQ(st.f_type, TMPFS_MAGIC);
}

// The same when the parent is a shadow (its entries links to the real
// ones): the tree is found as written, not only as its links resolve.
TEST(MountNamespace, ATmpfsOverAShadowKeepsTheFolderItLinkedTo) {
  struct stat real{};
  fs::path kept;  // a folder of the machine's /var/lib, standing for a clone there
  for (const auto& entry : fs::directory_iterator("/var/lib"))
    if (entry.is_directory() && !entry.is_symlink() && ::stat(entry.path().c_str(), &real) == 0) {
      kept = entry.path();
      break;
    }
  ASSERT_FALSE(kept.empty()) << "no folder in /var/lib";

  auto entered = quillory_testing::enter_private_mountns();
  ASSERT_TRUE(entered) << entered.error();
  ASSERT_TRUE(quillory_testing::mount_tmpfs("/var/lib/quillory-mountns-test", 0700));  // shadows /var/lib
  ASSERT_TRUE(fs::is_symlink(kept));
  ASSERT_TRUE(quillory_testing::mount_tmpfs("/var/lib", 0755, std::nullopt, {kept}));
  struct stat inside{};
  ASSERT_EQ(::stat(kept.c_str(), &inside), 0);
  EXPECT_FALSE(fs::is_symlink(kept));
  EXPECT_EQ(inside.st_dev, real.st_dev);
  EXPECT_EQ(inside.st_ino, real.st_ino);
  EXPECT_FALSE(fs::exists("/var/lib/quillory-mountns-test"));
  EXPECT_EQ(std::distance(fs::directory_iterator("/var/lib"), fs::directory_iterator()), 1);
}

// A second test of the same program enters again from the first one's
// namespace: it starts from the machine's own files, not from the first
// one's shadows, whose links would lead into a /tmp that is gone.
TEST(MountNamespace, EnteringAgainStartsFromTheMachinesOwnFiles) {
  const std::string passwd = slurp("/etc/passwd");
  const std::string group = slurp("/etc/group");
  ASSERT_FALSE(passwd.empty());
  for (int round = 0; round < 2; ++round) {
    auto entered = quillory_testing::enter_private_mountns();
    ASSERT_TRUE(entered) << entered.error();
    EXPECT_EQ(slurp("/etc/passwd"), passwd) << "round " << round;
    EXPECT_EQ(slurp("/etc/group"), group) << "round " << round;
    EXPECT_FALSE(fs::exists("/etc/quillory-mountns-test")) << "round " << round;
    EXPECT_FALSE(fs::exists("/var/lib/quillory-mountns-test")) << "round " << round;
    EXPECT_FALSE(fs::exists("/tmp/mountns-test-file")) << "round " << round;
    ASSERT_TRUE(quillory_testing::place_file("/etc/quillory-mountns-test/a.conf", "a\n"));
    ASSERT_TRUE(quillory_testing::place_file("/etc/group", "wheel:x:10:\n"));
    ASSERT_TRUE(quillory_testing::mount_tmpfs("/var/lib/quillory-mountns-test", 0700));
    std::ofstream("/tmp/mountns-test-file") << "x";
    EXPECT_EQ(slurp("/etc/quillory-mountns-test/a.conf"), "a\n");
  }
}

}  // namespace
