// The gamma guard and its marker: the record's JSON, the ramp kept for a
// black CRTC, where the marker lives and which files count as one, the
// stale-marker restore, and the app itself in its guard mode (its session,
// its ignored signals, what it restores for each way its input ends) on a
// private X server.
#include "app/host/hosting/privacy/backend/guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/proc/proc.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/procfs.h"
#include "testing/require.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

// Last: its macros would leak into the headers above.
#include "testing/x11_desktop.h"

namespace {

namespace guard = quillory::host::privacy::backend::guard;
using namespace quillory_base::short_names;
using guard::Ramp;
using guard::Saved;
using quillory_testing::eventually;
using quillory_testing::GammaRamp;
using Channel = std::vector<std::uint16_t>;

constexpr char kTarget[] = "quillory_app::host::privacy::backend::guard";
constexpr char kBadMarker[] = "privacy mode: a bad gamma marker (error: ";

Channel steps(std::size_t n, std::uint16_t step) {
  Channel c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint16_t>(i * step);
  return c;
}

TEST(GuardRamp, ABlackRampIsKeptAsALinearOne) {
  struct Case {
    const char* name;
    Channel red, green, blue;
    Channel want;  // in all three channels; empty: the channels as they came
  };
  const std::vector<Case> cases = {
      {"256 zeros", Channel(256), Channel(256), Channel(256), steps(256, 257)},
      {"3 zeros", Channel(3), Channel(3), Channel(3), {0, 32767, 65535}},
      {"1 zero", Channel(1), Channel(1), Channel(1), {65535}},
      {"zeros of other lengths", Channel(3), Channel(5), Channel{}, {0, 32767, 65535}},
      {"an empty red", Channel{}, Channel(2), Channel(2), {}},
      {"one entry set", Channel(4), Channel{0, 0, 9, 0}, Channel(4), {}},
  };
  for (const auto& c : cases) {
    const Ramp got = Ramp::original(7, c.red, c.green, c.blue);
    EXPECT_EQ(got.crtc, 7u) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(got, (Ramp{7, c.red, c.green, c.blue})) << c.name;
    } else {
      EXPECT_EQ(got, (Ramp{7, c.want, c.want, c.want})) << c.name;
    }
  }
}

TEST(GuardRecord, OneCompactLineReadStrictly) {
  const Saved saved{.kind = guard::Kind::X11, .display = ":3", .ramps = {{63, {0, 65535}, {1, 2}, {3, 4}}}};
  EXPECT_EQ(guard::encode(saved),
            R"({"kind":"x11","display":":3","ramps":[{"crtc":63,"red":[0,65535],"green":[1,2],"blue":[3,4]}]})");
  EXPECT_EQ(guard::encode(Saved{}), R"({"kind":null,"display":"","ramps":[]})");
  struct Case {
    std::string text;
    bool valid;
    Saved want{};
  };
  const std::vector<Case> cases = {
      {R"({"ramps":[],"display":"","kind":"mutter"})", true, {guard::Kind::Mutter, "", {}}},
      {R"({"ramps":[{"blue":[],"green":[],"red":[],"crtc":2,"gain":1}],"note":{"x":[1]}})", true,
       {std::nullopt, "", {{2, {}, {}, {}}}}},
      {R"({"kind":"x11","display":":0"})", false},                                   // no ramps
      {R"({"ramps":[{"crtc":1,"red":[],"green":[]}]})", false},                      // a ramp without blue
      {R"({"ramps":[{"crtc":1,"red":[65536],"green":[],"blue":[]}]})", false},       // above 16 bits
      {R"({"ramps":[{"crtc":1,"red":[-1],"green":[],"blue":[]}]})", false},
      {R"({"ramps":[],"ramps":[]})", false},                                          // repeated
      {R"({"kind":"wayland","ramps":[]})", false},
      {R"({"display":5,"ramps":[]})", false},
      {"", false},
      {"ok", false},
  };
  for (const auto& c : cases) {
    auto got = guard::decode(c.text);
    EXPECT_EQ(got.has_value(), c.valid) << c.text;
    if (c.valid && got) EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Sets or removes an environment variable for one test.
void put(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

TEST(GuardMarkerPath, TheRuntimeDirectoryElseTheTemporaryOneWithTheUserId) {
  const std::string uid = std::to_string(::getuid());
  struct Case {
    const char* runtime;
    const char* tmp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/run/user/7", "/var/tmp", "/run/user/7/quillory-privacy-gamma.json"},
      {"", "/var/tmp", "/var/tmp/quillory-privacy-gamma-" + uid + ".json"},
      {nullptr, "/var/tmp", "/var/tmp/quillory-privacy-gamma-" + uid + ".json"},
      {nullptr, nullptr, "/tmp/quillory-privacy-gamma-" + uid + ".json"},
      {nullptr, "", "/tmp/quillory-privacy-gamma-" + uid + ".json"},
  };
  for (const auto& c : cases) {
    put("XDG_RUNTIME_DIR", c.runtime);
    put("TMPDIR", c.tmp);
    EXPECT_EQ(guard::marker_path(), fs::path(c.want)) << (c.runtime ? c.runtime : "(unset)");
  }
}

class GuardMarker : public ::testing::Test {
 protected:
  void SetUp() override {
    put("XDG_RUNTIME_DIR", dir_.path().c_str());
    guard::LIVE = false;
    logs_->take();
  }
  void TearDown() override { guard::LIVE = false; }
  void write_marker(const std::string& text) { std::ofstream(guard::marker_path()) << text; }

  quillory_testing::TempDir dir_;
  std::shared_ptr<quillory_testing::LogCapture> logs_ = quillory_testing::capture_logs(kTarget);
};

TEST_F(GuardMarker, AStaleMarkerGoesWhateverItHolds) {
  const std::string left_black = "privacy mode: an earlier process left the gamma black; it comes back now";
  struct Case {
    std::string text;
    std::string logged;  // the start of the one line
  };
  const std::vector<Case> cases = {
      {R"({"ramps":[]})", left_black + " (ramps: 0)"},
      {R"({"kind":null,"display":"","ramps":[{"crtc":1,"red":[1],"green":[1],"blue":[1]}],"extra":[1,2]})",
       left_black + " (ramps: 1)"},
      {R"({"kind":"x11"})", kBadMarker},
      {"{\"kind\":\"x11\",", kBadMarker},
      {"", kBadMarker},
  };
  for (const auto& c : cases) {
    write_marker(c.text);
    guard::restore_marker();
    EXPECT_FALSE(fs::exists(guard::marker_path())) << c.text;
    const auto lines = logs_->take();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_TRUE(lines[0].starts_with(c.logged)) << c.text << ": " << lines[0];
  }
  guard::restore_marker();  // none there: not a word
  EXPECT_TRUE(logs_->take().empty());
}

TEST_F(GuardMarker, AMarkerOfTheRunInProgressStays) {
  write_marker(R"({"ramps":[]})");
  guard::LIVE = true;
  guard::restore_marker();
  EXPECT_EQ(quillory_testing::slurp(guard::marker_path()), R"({"ramps":[]})");
  EXPECT_TRUE(logs_->take().empty());
}

// In a directory every user may write to, only a regular file of this user
// opened without a link counts; the rest is neither read nor deleted.
TEST_F(GuardMarker, InTheTemporaryDirectoryOnlyTheUsersOwnFileCounts) {
  put("XDG_RUNTIME_DIR", nullptr);
  put("TMPDIR", dir_.path().c_str());
  const fs::path marker = guard::marker_path();
  ASSERT_EQ(marker.parent_path(), dir_.path());
  const fs::path elsewhere = dir_.path() / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"ramps":[]})";

  fs::create_symlink(elsewhere, marker);
  guard::restore_marker();
  EXPECT_TRUE(fs::is_symlink(marker));
  EXPECT_TRUE(fs::exists(elsewhere));
  fs::remove(marker);

  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  guard::restore_marker();  // returns: a FIFO is not waited on
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);

  fs::copy_file(elsewhere, marker);
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(marker.c_str(), 1000, 1000), 0);
    guard::restore_marker();
    EXPECT_TRUE(fs::exists(marker)) << "another user's file";
    ASSERT_EQ(::chown(marker.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(logs_->take().empty());
  guard::restore_marker();
  EXPECT_FALSE(fs::exists(marker)) << "the user's own file";
  EXPECT_EQ(logs_->take().size(), 1u);
}

// ---- The app in its guard mode --------------------------------------------------

class GuardChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // as the app's main does, first
    auto x = quillory_testing::Xvfb::start();
    if (x) xvfb_ = new quillory_testing::Xvfb(std::move(*x));
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    QUILLORY_REQUIRE(xvfb_ != nullptr, "no Xvfb");
    put("XDG_RUNTIME_DIR", dir_.path().c_str());
    desk_ = std::make_unique<quillory_testing::XDesktop>(xvfb_->display());
    crtc_ = desk_->crtc();
    desk_->set_gamma(crtc_, GammaRamp::zeros(256));
  }

  // The record of a black-out of this server's CRTC whose ramp was linear.
  Saved record() const {
    const auto linear = GammaRamp::linear(256);
    return Saved{.kind = guard::Kind::X11, .display = xvfb_->display(),
                 .ramps = {{crtc_, linear.red, linear.green, linear.blue}}};
  }
  bool restored() const { return desk_->gamma(crtc_) == GammaRamp::linear(256); }

  // Runs the app as the guard with `input` on its stdin; its exit status.
  static std::string run_guard(const std::string& input) {
    proc::Command cmd(QUILLORY_APP_EXE);
    cmd.env(guard::kGuardEnv, "1")
        .stdin_from(proc::Stdio::Pipe)
        .stdout_to(proc::Stdio::Null)
        .stderr_to(proc::Stdio::Null);
    auto child = proc::spawn(cmd);
    if (!child) return child.error();
    (void)!::write(child->stdin_pipe().get(), input.data(), input.size());
    child->stdin_pipe().reset();
    auto status = child->wait();
    return status ? status->to_string() : status.error();
  }

  static quillory_testing::Xvfb* xvfb_;
  quillory_testing::TempDir dir_;
  std::unique_ptr<quillory_testing::XDesktop> desk_;
  RRCrtc crtc_ = 0;
};
quillory_testing::Xvfb* GuardChild::xvfb_ = nullptr;

TEST_F(GuardChild, WhatEachEndOfItsInputRestores) {
  const std::string line = guard::encode(record()) + "\n";
  struct Case {
    const char* name;
    std::string input;
    bool restores;  // and deletes the marker; else the marker is left alone
  };
  const std::vector<Case> cases = {
      {"ok with white space around it", line + "  ok  \n", false},
      {"a record, garbage, the end", line + "garbage\n", true},
      {"the end before any record", "", false},
      {"garbage only", "{\"ramps\":\n\n", false},
      {"a record, then a line that is not UTF-8", line + "\xff\xfe\n" + "ok\n", true},
      {"a last line without its line feed", line + "  ok", false},
  };
  for (const auto& c : cases) {
    desk_->set_gamma(crtc_, GammaRamp::zeros(256));
    std::ofstream(guard::marker_path()) << "the run's marker";
    EXPECT_EQ(run_guard(c.input), "exit status: 0") << c.name;
    EXPECT_EQ(restored(), c.restores) << c.name;
    EXPECT_EQ(fs::exists(guard::marker_path()), !c.restores) << c.name;
  }
}

TEST_F(GuardChild, TheMarkerAloneRestoresAtTheNextGoOnline) {
  std::ofstream(guard::marker_path()) << guard::encode(record());
  guard::restore_marker();
  EXPECT_TRUE(restored());
  EXPECT_FALSE(fs::exists(guard::marker_path()));
}

// The session the guard leads and the signals it ignores, from /proc; a
// write to a guard that has gone fails without ending this process; a clean
// end leaves no zombie.
TEST_F(GuardChild, TheGuardLivesApartAndItsEndIsHarmless) {
  auto g = guard::Guard::start(QUILLORY_APP_EXE);
  ASSERT_TRUE(g.pid());
  const pid_t pid = *g.pid();
  const fs::path proc_dir = fs::path("/proc") / std::to_string(pid);
  const std::string stat = quillory_testing::slurp(proc_dir / "stat");
  std::istringstream after(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t parent = 0, group = 0, session = 0;
  after >> state >> parent >> group >> session;
  EXPECT_EQ(session, pid);
  EXPECT_EQ(group, pid);
  std::istringstream status(quillory_testing::slurp(proc_dir / "status"));
  unsigned long long ignored = 0;
  for (std::string key; status >> key;) {
    if (key == "SigIgn:") status >> std::hex >> ignored;
  }
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) EXPECT_TRUE(ignored & (1ULL << (sig - 1))) << "signal " << sig;

  g.update(record());
  EXPECT_EQ(quillory_testing::slurp(guard::marker_path()), guard::encode(record()));
  EXPECT_EQ(fs::status(guard::marker_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !quillory_testing::process_alive(pid); }));
  Saved more = record();
  more.ramps.push_back({crtc_ + 1, {1}, {1}, {1}});
  g.update(more);  // the pipe's reader is gone: the write fails, nothing else
  g.update(more);
  EXPECT_EQ(quillory_testing::slurp(guard::marker_path()), guard::encode(more));
  g.finish();
  EXPECT_FALSE(fs::exists(guard::marker_path()));
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc_dir); })) << "the guard was not reaped";
  EXPECT_FALSE(restored());  // killed: it restored nothing
}

TEST_F(GuardChild, DroppedWithoutFinishTheGuardRestores) {
  {
    auto g = guard::Guard::start(QUILLORY_APP_EXE);
    ASSERT_TRUE(g.pid());
    g.update(record());
  }
  EXPECT_TRUE(eventually([&] { return restored(); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(guard::marker_path()); }));
}

TEST_F(GuardChild, WithoutAProgramTheMarkerStillCovers) {
  auto g = guard::Guard::start("/nonexistent/quillory");
  EXPECT_FALSE(g.pid());
  g.update(record());
  EXPECT_TRUE(fs::exists(guard::marker_path()));
  g.finish();
  EXPECT_FALSE(fs::exists(guard::marker_path()));
}

}  // namespace
