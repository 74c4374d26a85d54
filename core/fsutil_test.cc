#include "core/fsutil.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/require.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "base/short_names.h"

namespace {

using namespace quillory_base::short_names;
namespace fsutil = quillory_core::fsutil;

using quillory_testing::TempDir;
using quillory_testing::mode_of;
using quillory_testing::put_file;
using quillory_testing::slurp;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::string octal(mode_t mode) {
  std::ostringstream out;
  out << '0' << std::oct << mode;
  return out.str();
}

// Names of temporary files of any process left in `dir` for targets named `base`.
std::vector<std::string> leftovers(const fs::path& dir, const std::string& base) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("." + base + ".")) out.push_back(name);
  }
  return out;
}

// A private mount namespace for this test process, so tests can mount small
// or read-only file systems without touching the machine's mounts.
bool enter_private_mount_namespace() {
  static const bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

// A tmpfs of `size` mounted at a fresh directory; unmounted on destruction.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const char* size) {
    if (!enter_private_mount_namespace()) return;
    std::string opts = std::string("size=") + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool remount_read_only() {
    return ::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

using Writer = std::expected<void, std::error_code> (*)(const fs::path&, std::string_view);
constexpr Writer kAtomic = fsutil::write_private_atomic;
constexpr Writer kCreateNew = fsutil::create_private_new;

TEST(FsutilTempName, HasBasePidAndSixteenHexDigits) {
  std::string name = fsutil::temp_name("/some/dir/config.json", 0x00c0ffee12345678);
  EXPECT_EQ(name, ".config.json." + std::to_string(::getpid()) + ".00c0ffee12345678.tmp");
  EXPECT_EQ(fsutil::temp_name("x", 1), ".x." + std::to_string(::getpid()) + ".0000000000000001.tmp");
}

TEST(FsutilTempName, NonUtf8BytesBecomeReplacementCharAndMissingNameIsFile) {
  EXPECT_TRUE(fsutil::temp_name("d/caf\xff.json", 0).starts_with(".caf\xEF\xBF\xBD.json."));
  EXPECT_TRUE(fsutil::temp_name("d/\xC3\xA9t\xC3\xA9", 0).starts_with(".\xC3\xA9t\xC3\xA9."));
  EXPECT_TRUE(fsutil::temp_name("d/", 0).starts_with(".file."));
}

TEST(FsutilWriteTemp, MakesOwnerOnlyFileBesideTarget) {
  TempDir dir;
  auto temp = fsutil::write_temp(dir.path() / "config.json", std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(temp.has_value()) << temp.error().message();
  EXPECT_EQ(temp->parent_path(), dir.path());
  std::regex shape("\\.config\\.json\\." + std::to_string(::getpid()) + "\\.[0-9a-f]{16}\\.tmp");
  EXPECT_TRUE(std::regex_match(temp->filename().string(), shape)) << *temp;
  EXPECT_EQ(mode_of(*temp), 0600);
  EXPECT_EQ(slurp(*temp), std::string("\1\2\3"));
  EXPECT_FALSE(fs::exists(dir.path() / "config.json"));
}

class FsutilModes : public ::testing::TestWithParam<std::tuple<mode_t, Writer>> {};

TEST_P(FsutilModes, NewFileIsOwnerOnlyAndParentsFollowUmask) {
  auto [mask, writer] = GetParam();
  TempDir dir;
  ScopedUmask scoped(mask);
  fs::path target = dir.path() / "a" / "b" / "state.json";
  ASSERT_TRUE(writer(target, "{}").has_value());
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_EQ(mode_of(dir.path() / "a"), 0777 & ~mask);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0777 & ~mask);
  EXPECT_TRUE(leftovers(target.parent_path(), "state.json").empty());
}

INSTANTIATE_TEST_SUITE_P(Umasks, FsutilModes,
                         ::testing::Combine(::testing::Values(mode_t{0}, mode_t{077}, mode_t{022}),
                                            ::testing::Values(kAtomic, kCreateNew)),
                         [](const auto& info) {
                           bool atomic = std::get<1>(info.param) == kAtomic;
                           return "umask" + octal(std::get<0>(info.param)) + (atomic ? "_atomic" : "_create_new");
                         });

TEST(FsutilWriteAtomic, ExistingLooseFileGetsNewContentAndOwnerOnlyMode) {
  TempDir dir;
  fs::path target = dir.path() / "config.json";
  put_file(target, "old", 0644);
  ASSERT_TRUE(fsutil::write_private_atomic(target, "new").has_value());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600);
}

TEST(FsutilWriteAtomicVia, ANamedTempReplacesAWideLeftoverAndGoesAwayInTheRename) {
  TempDir dir;
  const fs::path target = dir.path() / "login.json";
  const fs::path temp = dir.path() / "login.tmp";
  put_file(target, "old", 0644);
  put_file(temp, "left over", 0666);
  ASSERT_TRUE(fsutil::write_private_atomic_via(target, temp, "new").has_value());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(FsutilWriteAtomicVia, ATargetThatIsADirectoryStaysAndTheTempIsRemoved) {
  TempDir dir;
  const fs::path target = dir.path() / "login.json";
  fs::create_directory(target);
  fs::create_directory(target / "inside");
  EXPECT_FALSE(fsutil::write_private_atomic_via(target, dir.path() / "login.tmp", "new").has_value());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(fs::exists(dir.path() / "login.tmp"));
}

TEST(FsutilWriteAtomic, SymlinkAtTargetIsReplacedNeverFollowed) {
  TempDir dir;
  fs::path elsewhere = dir.path() / "elsewhere";
  put_file(elsewhere, "victim", 0644);
  fs::path target = dir.path() / "known_peers.json";
  fs::create_symlink(elsewhere, target);
  ASSERT_TRUE(fsutil::write_private_atomic(target, "mine").has_value());
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "mine");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_EQ(slurp(elsewhere), "victim");
  EXPECT_EQ(mode_of(elsewhere), 0644);
}

TEST(FsutilWriteAtomic, BareFileNameWritesInCurrentDirectory) {
  TempDir dir;
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  auto r = fsutil::write_private_atomic("bare.json", "x");
  fs::current_path(old_cwd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(slurp(dir.path() / "bare.json"), "x");
  EXPECT_TRUE(leftovers(dir.path(), "bare.json").empty());
}

TEST(FsutilWriteAtomic, EmptyBytesGiveEmptyFile) {
  TempDir dir;
  ASSERT_TRUE(fsutil::write_private_atomic(dir.path() / "e", "").has_value());
  ASSERT_TRUE(fsutil::create_private_new(dir.path() / "f", "").has_value());
  EXPECT_EQ(fs::file_size(dir.path() / "e"), 0u);
  EXPECT_EQ(fs::file_size(dir.path() / "f"), 0u);
}

TEST(FsutilFailure, TargetThatIsADirectoryStaysAndNoTempRemains) {
  TempDir dir;
  fs::path target = dir.path() / "taken";
  fs::create_directory(target);
  auto atomic = fsutil::write_private_atomic(target, "x");
  ASSERT_FALSE(atomic.has_value());
  EXPECT_EQ(atomic.error().category(), std::system_category());
  EXPECT_EQ(atomic.error().value(), EISDIR);
  auto created = fsutil::create_private_new(target, "x");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), std::errc::file_exists);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(leftovers(dir.path(), "taken").empty());
}

TEST(FsutilFailure, ParentThatIsAFileFailsBeforeAnythingIsCreated) {
  TempDir dir;
  put_file(dir.path() / "plain", "p", 0600);
  auto r = fsutil::write_private_atomic(dir.path() / "plain" / "sub" / "x", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slurp(dir.path() / "plain"), "p");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FsutilFailure, ReadOnlyDirectoryLeavesTargetAndNoTemp) {
  SmallTmpfs fs_ro("64k");
  QUILLORY_REQUIRE(fs_ro.mounted(), "cannot mount a tmpfs here");
  fs::path target = fs_ro.path() / "config.json";
  put_file(target, "old", 0644);
  ASSERT_TRUE(fs_ro.remount_read_only());
  for (Writer writer : {kAtomic, kCreateNew}) {
    auto r = writer(target, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value(), EROFS);
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(leftovers(fs_ro.path(), "config.json").empty());
}

TEST(FsutilFailure, FullDiskLeavesTargetAndNoTemp) {
  SmallTmpfs small("64k");
  QUILLORY_REQUIRE(small.mounted(), "cannot mount a tmpfs here");
  fs::path target = small.path() / "adapt-memory.json";
  put_file(target, "old", 0644);
  std::string big(256 * 1024, 'x');
  for (Writer writer : {kAtomic, kCreateNew}) {
    auto r = writer(target, big);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value(), ENOSPC);
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(mode_of(target), 0644);
  EXPECT_TRUE(leftovers(small.path(), "adapt-memory.json").empty());
  auto fresh = fsutil::create_private_new(small.path() / "identity.key", big);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_FALSE(fs::exists(small.path() / "identity.key"));
  EXPECT_TRUE(leftovers(small.path(), "identity.key").empty());
}

TEST(FsutilCreateNew, SecondCallFailsAndFirstContentSurvives) {
  TempDir dir;
  fs::path target = dir.path() / "identity.key";
  ASSERT_TRUE(fsutil::create_private_new(target, "first").has_value());
  auto again = fsutil::create_private_new(target, "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(slurp(target), "first");
  EXPECT_TRUE(leftovers(dir.path(), "identity.key").empty());
}

TEST(FsutilCreateNew, SymlinkAtTargetCountsAsExistingEvenDangling) {
  TempDir dir;
  fs::path target = dir.path() / "identity.key";
  fs::create_symlink(dir.path() / "nowhere", target);
  auto r = fsutil::create_private_new(target, "key");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// Sixteen processes start together on one target; the hard link decides.
TEST(FsutilCreateNew, SixteenRacingProcessesHaveExactlyOneWinner) {
  constexpr int kProcesses = 16;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    fs::path target = dir.path() / "identity.key";
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        auto r = fsutil::create_private_new(target, "content of " + std::to_string(i));
        ::_exit(r ? 0 : (r.error() == std::errc::file_exists ? 1 : 2));
      }
      kids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // everyone goes
    int winner = -1, losers = 0;
    for (int i = 0; i < kProcesses; ++i) {
      int status = 0;
      ASSERT_EQ(::waitpid(kids[i], &status, 0), kids[i]);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) {
        EXPECT_EQ(winner, -1) << "two winners in round " << round;
        winner = i;
      } else {
        EXPECT_EQ(WEXITSTATUS(status), 1);
        ++losers;
      }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(losers, kProcesses - 1);
    EXPECT_EQ(slurp(target), "content of " + std::to_string(winner));
    EXPECT_EQ(mode_of(target), 0600);
    EXPECT_TRUE(leftovers(dir.path(), "identity.key").empty());
  }
}

// Version k is a header line naming k, a body of one repeated letter and a
// trailer; any mix of two versions or a cut-off file fails the check.
std::string version_text(int k) {
  std::string body(20000 + (k % 7) * 1000, static_cast<char>('a' + k % 26));
  return "v=" + std::to_string(k) + "\n" + body + "\nend " + std::to_string(k) + "\n";
}

bool is_complete_version(const std::string& text) {
  if (!text.starts_with("v=")) return false;
  int k = std::atoi(text.c_str() + 2);
  return k >= 0 && text == version_text(k);
}

TEST(FsutilWriteAtomic, ReaderAlwaysSeesCompleteVersionWhenWriterIsKilled) {
  TempDir dir;
  fs::path target = dir.path() / "config.json";
  ASSERT_TRUE(fsutil::write_private_atomic(target, version_text(0)).has_value());
  std::mt19937 rng(12345);
  constexpr int kKills = 25;
  int last_seen = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = last_seen + 1;; ++k) (void)fsutil::write_private_atomic(target, version_text(k));
    }
    // Read while it rewrites, then kill it at a random moment once it has
    // replaced the file at least once (a loaded machine may start it late).
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::microseconds(200 + rng() % 3000);
    const auto give_up = start + std::chrono::seconds(10);
    bool replaced = false;
    do {
      std::string seen = slurp(target);
      ASSERT_TRUE(is_complete_version(seen)) << "torn read of " << seen.size() << " bytes";
      replaced = replaced || std::atoi(seen.c_str() + 2) != last_seen;
    } while ((std::chrono::steady_clock::now() < until || !replaced) && std::chrono::steady_clock::now() < give_up);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string after = slurp(target);
    ASSERT_TRUE(is_complete_version(after)) << "torn file of " << after.size() << " bytes";
    EXPECT_EQ(mode_of(target), 0600);
    last_seen = std::atoi(after.c_str() + 2);
  }
  EXPECT_GT(last_seen, 0);
}

struct RestrictCase {
  mode_t before;
  mode_t after;
};

std::ostream& operator<<(std::ostream& out, const RestrictCase& c) { return out << octal(c.before); }

class FsutilRestrict : public ::testing::TestWithParam<RestrictCase> {};

TEST_P(FsutilRestrict, ClearsGroupAndOtherBitsOnly) {
  TempDir dir;
  fs::path file = dir.path() / "config.json";
  put_file(file, "keep", GetParam().before);
  fsutil::restrict_to_owner(file);
  EXPECT_EQ(mode_of(file), GetParam().after);
  EXPECT_EQ(slurp(file), "keep");
}

INSTANTIATE_TEST_SUITE_P(Modes, FsutilRestrict,
                         ::testing::Values(RestrictCase{0644, 0600}, RestrictCase{0755, 0700},
                                           RestrictCase{0600, 0600}, RestrictCase{0400, 0400},
                                           RestrictCase{04755, 04700}, RestrictCase{01777, 01700},
                                           RestrictCase{0077, 0000}),
                         [](const auto& info) { return "mode" + octal(info.param.before); });

TEST(FsutilRestrict, FollowsSymlinkAndIgnoresMissingFile) {
  TempDir dir;
  fs::path real = dir.path() / "real";
  put_file(real, "r", 0664);
  fs::create_symlink(real, dir.path() / "link");
  fsutil::restrict_to_owner(dir.path() / "link");
  EXPECT_EQ(mode_of(real), 0600);
  fsutil::restrict_to_owner(dir.path() / "missing");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(FsutilPrivateDir, MakesOrTightensTheLastComponentOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> before;  // what is at the name beforehand
    std::optional<std::errc> error;
  };
  const std::vector<Case> cases = {
      {"missing, with missing parents", [](const fs::path&) {}, std::nullopt},
      {"a loose directory with content",
       [](const fs::path& d) {
         fs::create_directories(d);
         ::chmod(d.c_str(), 0755);
         put_file(d / "kept", "k", 0644);
       },
       std::nullopt},
      {"a file", [](const fs::path& d) {
         fs::create_directories(d.parent_path());
         put_file(d, "f", 0644);
       },
       std::errc::not_a_directory},
  };
  ScopedUmask mask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path dir = root.path() / "data" / "app" / "logs";
    c.before(dir);
    auto made = fsutil::make_private_dir(dir);
    if (c.error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), std::make_error_code(*c.error));
      EXPECT_EQ(mode_of(dir), 0644);
      continue;
    }
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(mode_of(dir), 0700);
    EXPECT_EQ(mode_of(root.path() / "data" / "app"), 0755);  // parents follow the umask
    if (fs::exists(dir / "kept")) EXPECT_EQ(mode_of(dir / "kept"), 0644);  // content is left alone
  }
}

TEST(FsutilPrivateTree, EveryEntryLosesGroupAndOtherBitsButLinksAreLeftAlone) {
  TempDir root;
  const fs::path tree = root.path() / "tree";
  fs::create_directories(tree / "a" / "b");
  for (const fs::path& d : {tree, tree / "a", tree / "a" / "b"}) ::chmod(d.c_str(), 0755);
  put_file(tree / "top", "t", 0644);
  put_file(tree / "a" / "b" / "deep", "d", 0664);
  put_file(root.path() / "outside", "o", 0644);
  fs::create_symlink(root.path() / "outside", tree / "a" / "link");
  fsutil::restrict_tree_to_owner(tree);
  for (const fs::path& d : {tree, tree / "a", tree / "a" / "b"}) EXPECT_EQ(mode_of(d), 0700) << d;
  EXPECT_EQ(mode_of(tree / "top"), 0600);
  EXPECT_EQ(mode_of(tree / "a" / "b" / "deep"), 0600);
  EXPECT_EQ(mode_of(root.path() / "outside"), 0644);
  fsutil::restrict_tree_to_owner(root.path() / "missing");  // silent
}

TEST(FsutilMoveAside, RenamesToBadOwnerOnlyReplacingAnEarlierOne) {
  TempDir dir;
  fs::path target = dir.path() / "store.json";
  fs::path bad = dir.path() / "store.json.bad";
  put_file(bad, "older", 0644);
  put_file(target, "newer", 0644);
  const struct stat before = [&] {
    struct stat st {};
    ::lstat(target.c_str(), &st);
    return st;
  }();
  auto moved = fsutil::move_aside(target);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, bad);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_EQ(slurp(bad), "newer");
  EXPECT_EQ(mode_of(bad), 0600);
  struct stat after {};
  ASSERT_EQ(::lstat(bad.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, renamed
}

TEST(FsutilMoveAside, FailureLeavesTargetAsItWas) {
  TempDir dir;
  fs::path target = dir.path() / "store.json";
  // Nothing to move.
  auto missing = fsutil::move_aside(target);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir.path() / "store.json.bad"));

  // A non-empty directory at the ".bad" name cannot be replaced.
  put_file(target, "damaged", 0644);
  fs::create_directory(dir.path() / "store.json.bad");
  put_file(dir.path() / "store.json.bad" / "keep", "k", 0644);
  auto blocked = fsutil::move_aside(target);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().category(), std::system_category());
  EXPECT_EQ(slurp(target), "damaged");
  EXPECT_EQ(mode_of(target), 0644);
  EXPECT_EQ(slurp(dir.path() / "store.json.bad" / "keep"), "k");
}

TEST(FsutilSyncDir, SilentForMissingDirectoryAndRoot) {
  fsutil::sync_dir("/nonexistent-dir-for-fsutil/x");
  fsutil::sync_dir("/");
  fsutil::sync_dir("");
  fsutil::sync_dir("bare");
  SUCCEED();
}

}  // namespace
