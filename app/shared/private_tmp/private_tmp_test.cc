#include "app/shared/private_tmp/private_tmp.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log/log.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "testing/require.h"

namespace {

using namespace quillory_base::short_names;
namespace private_tmp = quillory::private_tmp;
using quillory_base::rt::ManualClock;

// A uid that owns nothing on the test machine.
constexpr uid_t kOtherUser = 54321;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::optional<std::string> get_env(const char* name) {
  const auto v = quillory_base::sys::env(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// A scratch root with run/ and tmp/ inside; XDG_RUNTIME_DIR and TMPDIR point
// there for the test and are restored afterwards. Also captures log lines.
class PrivateTmpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_runtime_ = get_env("XDG_RUNTIME_DIR");
    saved_tmpdir_ = get_env("TMPDIR");
    std::string tmpl = (fs::temp_directory_path() / "private-tmp-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directory(run());
    fs::create_directory(tmp());
    set_env("XDG_RUNTIME_DIR", run().string());
    set_env("TMPDIR", tmp().string());
    quillory_base::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)});
  }
  void TearDown() override {
    quillory_base::log::set_sinks({});
    set_env("XDG_RUNTIME_DIR", saved_runtime_);
    set_env("TMPDIR", saved_tmpdir_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path run() const { return root_ / "run"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path user_tmp() const { return tmp() / ("quillory-" + std::to_string(::geteuid())); }
  std::string logged() const { return log_.str(); }

  // Sets the modification time of `p` to `age` before the clock's wall time.
  void age_file(const fs::path& p, std::chrono::seconds age) {
    auto when = clock_.wall_now() - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  void make_file(const fs::path& p, std::chrono::seconds age) {
    std::ofstream(p) << "old";
    age_file(p, age);
  }

  ManualClock clock_;
  fs::path root_;

 private:
  std::optional<std::string> saved_runtime_, saved_tmpdir_;
  std::ostringstream log_;
};

TEST_F(PrivateTmpTest, UsesQuilloryInExistingRuntimeDirWithMode0700) {
  private_tmp::PrivateTmp t(clock_);
  auto d = t.dir();
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(*d, run() / "quillory");
  EXPECT_EQ(mode_of(*d), 0700);
  EXPECT_TRUE(private_tmp::is_private(*d));
}

TEST_F(PrivateTmpTest, UnusableRuntimeDirFallsBackToPerUserTempDir) {
  for (std::optional<std::string> runtime : {std::optional<std::string>(), std::optional<std::string>(""),
                                              std::optional<std::string>("run/x"),
                                              std::optional<std::string>((run() / "missing").string())}) {
    SCOPED_TRACE(runtime.value_or("<unset>"));
    set_env("XDG_RUNTIME_DIR", runtime);
    private_tmp::PrivateTmp t(clock_);
    auto d = t.dir();
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(*d, user_tmp());
    EXPECT_EQ(mode_of(*d), 0700);
  }
  EXPECT_EQ(logged(), "");
}

TEST_F(PrivateTmpTest, OwnLooseDirectoryIsTightenedAndUsed) {
  ASSERT_EQ(::mkdir((run() / "quillory").c_str(), 0755), 0);
  ::chmod((run() / "quillory").c_str(), 0755);
  private_tmp::PrivateTmp t(clock_);
  auto d = t.dir();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, run() / "quillory");
  EXPECT_EQ(mode_of(*d), 0700);
  EXPECT_EQ(logged(), "");
}

enum class Squatter { OtherUsersDir, SymlinkToPrivateDir, PlainFile };

class PrivateTmpSquatted : public PrivateTmpTest, public ::testing::WithParamInterface<std::tuple<Squatter, bool>> {};

TEST_P(PrivateTmpSquatted, LocationThatIsNotOursGivesFreshDirAndWarning) {
  auto [squatter, use_runtime] = GetParam();
  if (!use_runtime) set_env("XDG_RUNTIME_DIR", std::nullopt);
  fs::path preferred = use_runtime ? run() / "quillory" : user_tmp();
  switch (squatter) {
    case Squatter::OtherUsersDir:
      ASSERT_EQ(::mkdir(preferred.c_str(), 0700), 0);
      QUILLORY_REQUIRE(::chown(preferred.c_str(), kOtherUser, kOtherUser) == 0, "needs root");
      break;
    case Squatter::SymlinkToPrivateDir:
      ASSERT_EQ(::mkdir((root_ / "elsewhere").c_str(), 0700), 0);
      fs::create_directory_symlink(root_ / "elsewhere", preferred);
      break;
    case Squatter::PlainFile:
      std::ofstream(preferred) << "x";
      break;
  }
  private_tmp::PrivateTmp t(clock_);
  auto d = t.dir();
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->parent_path(), tmp());
  std::string stem = preferred.filename().string();
  EXPECT_TRUE(std::regex_match(d->filename().string(), std::regex(stem + "-[0-9a-f]{16}"))) << *d;
  EXPECT_TRUE(private_tmp::is_private(*d));
  EXPECT_NE(logged().find("temp dir is not private, using a new one dir=" + preferred.string()),
            std::string::npos)
      << logged();
  if (squatter == Squatter::OtherUsersDir) {
    EXPECT_EQ(mode_of(preferred), 0700);  // not touched
  }
}

std::string squatter_case_name(const ::testing::TestParamInfo<std::tuple<Squatter, bool>>& info) {
  const char* names[] = {"other_users_dir", "symlink", "plain_file"};
  return std::string(names[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) ? "_in_runtime_dir" : "_in_temp_dir");
}

INSTANTIATE_TEST_SUITE_P(Squatters, PrivateTmpSquatted,
                         ::testing::Combine(::testing::Values(Squatter::OtherUsersDir, Squatter::SymlinkToPrivateDir,
                                                              Squatter::PlainFile),
                                            ::testing::Bool()),
                         squatter_case_name);

TEST_F(PrivateTmpTest, FirstSuccessfulCallSweepsFilesOlderThanOneDay) {
  fs::path d = run() / "quillory";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  make_file(d / "older", std::chrono::seconds(86401));
  make_file(d / "exactly-a-day", std::chrono::seconds(86400));
  make_file(d / "younger", std::chrono::seconds(86399));
  make_file(d / "future", std::chrono::seconds(-3600));
  ASSERT_EQ(::mkdir((d / "subdir").c_str(), 0700), 0);
  age_file(d / "subdir", std::chrono::seconds(10 * 86400));
  fs::create_symlink(d / "younger", d / "old-link");
  age_file(d / "old-link", std::chrono::seconds(10 * 86400));

  private_tmp::PrivateTmp t(clock_);
  ASSERT_TRUE(t.dir().has_value());
  EXPECT_FALSE(fs::exists(d / "older"));
  EXPECT_TRUE(fs::exists(d / "exactly-a-day"));
  EXPECT_TRUE(fs::exists(d / "younger"));
  EXPECT_TRUE(fs::exists(d / "future"));
  EXPECT_TRUE(fs::is_directory(d / "subdir"));
  EXPECT_TRUE(fs::is_symlink(d / "old-link"));

  // Later calls of the run leave old files alone.
  clock_.advance(std::chrono::hours(48));
  ASSERT_TRUE(t.dir().has_value());
  EXPECT_TRUE(fs::exists(d / "younger"));
}

TEST_F(PrivateTmpTest, ReplacingADirectoryLaterInTheRunDoesNotSweep) {
  private_tmp::PrivateTmp t(clock_);
  ASSERT_EQ(t.dir().value(), run() / "quillory");
  // Another runtime directory whose quillory folder holds an old file, and the
  // first directory stops being private.
  fs::path run2 = root_ / "run2";
  fs::create_directories(run2 / "quillory");
  ::chmod((run2 / "quillory").c_str(), 0700);
  make_file(run2 / "quillory" / "old", std::chrono::seconds(5 * 86400));
  set_env("XDG_RUNTIME_DIR", run2.string());
  QUILLORY_REQUIRE(::chown((run() / "quillory").c_str(), kOtherUser, kOtherUser) == 0, "needs root");
  ASSERT_EQ(t.dir().value(), run2 / "quillory");
  EXPECT_TRUE(fs::exists(run2 / "quillory" / "old"));
}

TEST_F(PrivateTmpTest, FailedFirstCallLeavesTheSweepToTheNextSuccess) {
  set_env("XDG_RUNTIME_DIR", std::nullopt);
  set_env("TMPDIR", (root_ / "no-such-dir").string());
  private_tmp::PrivateTmp t(clock_);
  auto failed = t.dir();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, std::errc::no_such_file_or_directory);

  set_env("TMPDIR", tmp().string());
  ASSERT_EQ(::mkdir(user_tmp().c_str(), 0700), 0);
  make_file(user_tmp() / "stale", std::chrono::seconds(86401));
  ASSERT_EQ(t.dir().value(), user_tmp());
  EXPECT_FALSE(fs::exists(user_tmp() / "stale"));
}

TEST_F(PrivateTmpTest, DirectoryRemovedByOthersIsMadeAgain) {
  private_tmp::PrivateTmp t(clock_);
  fs::path d = t.dir().value();
  fs::remove_all(d);
  EXPECT_EQ(t.dir().value(), d);
  EXPECT_TRUE(private_tmp::is_private(d));
}

TEST_F(PrivateTmpTest, ReserveLeavesEmptyOwnerOnlyFileWithFreshName) {
  private_tmp::PrivateTmp t(clock_);
  auto a = t.reserve("shot", "png");
  auto b = t.reserve("shot", "png");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), run() / "quillory");
  EXPECT_TRUE(std::regex_match(a->filename().string(), std::regex("shot-[0-9a-f]{16}\\.png"))) << *a;
  EXPECT_EQ(fs::file_size(*a), 0u);
  EXPECT_EQ(mode_of(*a), 0600);
}

TEST_F(PrivateTmpTest, ConcurrentReservesNeverShareAName) {
  private_tmp::PrivateTmp t(clock_);
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::vector<fs::path>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&t, &out = made[i]] {
        for (int k = 0; k < kEach; ++k) out.push_back(t.reserve("spool", "part").value());
      });
    }
  }
  std::set<fs::path> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(PrivateTmpTest, WriteNewHoldsTheBytes) {
  private_tmp::PrivateTmp t(clock_);
  std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n";
  auto p = t.write_new("play", "sdp", {reinterpret_cast<const std::uint8_t*>(sdp.data()), sdp.size()});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(read_file(*p), sdp);
  EXPECT_EQ(mode_of(*p), 0600);
}

TEST_F(PrivateTmpTest, WriteNamedReplacesFileAndSymlinkItself) {
  private_tmp::PrivateTmp t(clock_);
  fs::path d = t.dir().value();
  std::ofstream(d / "drop.txt") << "a much longer old content";
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  ASSERT_EQ(t.write_named("drop.txt", bytes("new")).value(), d / "drop.txt");
  EXPECT_EQ(read_file(d / "drop.txt"), "new");

  fs::path victim = root_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, d / "link.txt");
  ASSERT_TRUE(t.write_named("link.txt", bytes("mine")).has_value());
  EXPECT_FALSE(fs::is_symlink(d / "link.txt"));
  EXPECT_EQ(read_file(d / "link.txt"), "mine");
  EXPECT_EQ(mode_of(d / "link.txt"), 0600);
  EXPECT_EQ(read_file(victim), "keep");
}

TEST_F(PrivateTmpTest, NamesThatWouldLeaveTheDirectoryAreRefused) {
  private_tmp::PrivateTmp t(clock_);
  using namespace std::string_view_literals;
  for (std::string_view name : {""sv, "."sv, ".."sv, "../escape"sv, "a/b"sv, "nul\0x"sv}) {
    auto r = t.write_named(name, std::span<const std::uint8_t>{});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  }
  EXPECT_FALSE(t.reserve("../shot", "png").has_value());
  EXPECT_FALSE(t.reserve("shot", "png/x").has_value());
  EXPECT_FALSE(fs::exists(run() / "escape"));
}

TEST_F(PrivateTmpTest, IsPrivateNeedsOwnDirectoryWithExactly0700) {
  fs::path ok = root_ / "ok", loose = root_ / "loose", theirs = root_ / "theirs", file = root_ / "file";
  ASSERT_EQ(::mkdir(ok.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
  ::chmod(loose.c_str(), 0750);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  QUILLORY_REQUIRE(::chown(theirs.c_str(), kOtherUser, kOtherUser) == 0, "needs root");
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0700);
  fs::create_directory_symlink(ok, root_ / "link");
  EXPECT_TRUE(private_tmp::is_private(ok));
  EXPECT_FALSE(private_tmp::is_private(loose));
  EXPECT_FALSE(private_tmp::is_private(theirs));
  EXPECT_FALSE(private_tmp::is_private(file));
  EXPECT_FALSE(private_tmp::is_private(root_ / "link"));
  EXPECT_FALSE(private_tmp::is_private(root_ / "missing"));
}

TEST_F(PrivateTmpTest, TextShorthandsWriteIntoTheSameDirectory) {
  private_tmp::PrivateTmp t(clock_);
  auto a = t.write_new("note", "txt", std::string_view("hello"));
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->parent_path(), t.dir().value());
  EXPECT_EQ(read_file(*a), "hello");
}

}  // namespace
