// The Mutter privacy back-end against a stand-in of Mutter's display
// configuration on a private session bus and the real quillory-service
// daemon, whose privacy lock grabs the devices the input shim serves from
// this test (the daemon's private mount and network namespaces; the seat's
// user is root, so this test program is the app).
#include "app/host/hosting/privacy/backend/mutter.h"

#include <linux/input.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/host/hosting/privacy/backend/runs_test_support.h"
#include "base/proc/proc.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "desktop_helper/linux/client.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/input/device_server.h"
#include "testing/log_capture.h"
#include "testing/screencast_double.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace {

namespace backend = quillory::host::privacy::backend;
namespace guard = quillory::host::privacy::backend::guard;
namespace mutter = quillory::host::privacy::backend::mutter;
using namespace quillory_base::short_names;
namespace unix = quillory_desktop_helper::unix;
using namespace std::chrono_literals;
using quillory_desktop_helper::linux::client::PrivacyLock;
using quillory_testing::eventually;
using quillory_testing::FakeCrtc;
using quillory::host::privacy::backend::test::written_marker;
using Channel = std::vector<std::uint16_t>;

constexpr char kDeviceSocket[] = "/run/test-devices.sock";
constexpr char kDescription[] = "/run/test-devices.json";
constexpr char kLost[] = "the service closed the input grab";
constexpr auto kLimit = 20s;

Channel linear(std::size_t n) {
  Channel c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint16_t>(i * 65535 / (n - 1));
  return c;
}
FakeCrtc crtc(std::uint32_t id, const Channel& c) { return {.id = id, .red = c, .green = c, .blue = c}; }
guard::Ramp ramp(std::uint32_t id, const Channel& c) { return {id, c, c, c}; }

class MutterPrivacy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // as the app's main does, first
  }
  void SetUp() override {
    auto ns = quillory_desktop_helper::testing::enter_service_namespace(0);
    ASSERT_TRUE(ns) << ns.error();
    ASSERT_TRUE(quillory_testing::mount_tmpfs("/dev/input"));
    server_ = std::make_unique<quillory_testing::DeviceServer>(kDeviceSocket);
    quillory_testing::describe_devices(kDescription, kDeviceSocket, "/dev/input",
                                       {quillory_testing::keyboard("event0"), quillory_testing::mouse("event1")});
    auto bus = quillory_testing::DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::make_unique<quillory_testing::DbusSession>(std::move(*bus));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    dir_ = std::make_unique<quillory_testing::TempDir>();
    ::setenv("XDG_RUNTIME_DIR", dir_->path().c_str(), 1);
    logs_->take();
  }
  void TearDown() override {
    runs_.end();
    daemon_.kill();
    desktop_.reset();
    server_.reset();
  }

  void start_daemon() {
    ASSERT_TRUE(daemon_.start({"NO_COLOR=1", "QUILLORY_LOG=debug", "LD_PRELOAD=" QUILLORY_INPUT_SHIM,
                               std::string("QUILLORY_INPUT_SHIM=") + kDescription}))
        << "no \"service: ready\"";
  }
  void desktop(std::vector<FakeCrtc> crtcs) {
    desktop_ = std::make_unique<quillory_testing::ScreencastDouble>(quillory_testing::ScreencastScript{
        .portal = {.present = false}, .mutter = {.present = false}, .display_config = {.present = true, .crtcs = crtcs}});
  }
  // A run whose losses of the grab must say kLost.
  backend::Run run() {
    return runs_.run([this](std::string why) {
      EXPECT_EQ(why, kLost);
      ++lost_;
    });
  }
  bool black(std::uint32_t id) const {
    for (const auto& c : desktop_->crtcs())
      if (c.id == id) return c == crtc(id, Channel(c.red.size()));
    return false;
  }
  Channel red(std::uint32_t id) const {
    for (const auto& c : desktop_->crtcs())
      if (c.id == id) return c.red;
    return {};
  }
  // Waits until `n` more passes of the run have asked for the resources.
  void passes(std::size_t n) {
    const auto seen = desktop_->count("GetResources");
    ASSERT_TRUE(eventually([&] { return desktop_->count("GetResources") >= seen + n; }, kLimit));
  }
  bool grabbed() { return server_->grabbed("event0") && server_->grabbed("event1"); }

  std::unique_ptr<quillory_testing::DeviceServer> server_;
  std::unique_ptr<quillory_testing::DbusSession> bus_;
  std::unique_ptr<quillory_testing::TempDir> dir_;
  std::unique_ptr<quillory_testing::ScreencastDouble> desktop_;
  quillory_desktop_helper::testing::Daemon daemon_;
  std::shared_ptr<quillory_testing::LogCapture> logs_ =
      quillory_testing::capture_logs("quillory_app::host::privacy::backend::mutter");
  std::atomic<int> lost_{0};
  backend::test::Runs runs_{kLimit};  // last: its threads are joined first
};

TEST_F(MutterPrivacy, BlackWhileTheServiceHoldsTheInputThenBack) {
  desktop({crtc(1, linear(256)), crtc(2, linear(1024))});
  start_daemon();
  EXPECT_TRUE(mutter::available());
  ASSERT_EQ(mutter::start(run()), (std::expected<void, std::string>{}));
  EXPECT_TRUE(black(1));
  EXPECT_TRUE(black(2));
  EXPECT_EQ(written_marker(), (guard::Saved{guard::Kind::Mutter, "", {ramp(1, linear(256)), ramp(2, linear(1024))}}));
  EXPECT_TRUE(eventually([&] { return grabbed(); }, kLimit));
  passes(2);
  EXPECT_EQ(desktop_->count("SetCrtcGamma"), 2u);  // black stays black without writes
  runs_.stop();
  EXPECT_EQ(red(1), linear(256));
  EXPECT_EQ(red(2), linear(1024));
  EXPECT_FALSE(fs::exists(guard::marker_path()));
  EXPECT_TRUE(eventually([&] { return server_->all_closed(); }, kLimit)) << "the devices were not let go";
  EXPECT_EQ(runs_.exits + lost_, 0);
}

TEST_F(MutterPrivacy, ACrtcBlackAtTheStartIsKeptLinearAndNotWritten) {
  desktop({crtc(1, Channel(256))});
  start_daemon();
  ASSERT_TRUE(mutter::start(run()));
  EXPECT_EQ(desktop_->count("SetCrtcGamma"), 0u);
  EXPECT_EQ(written_marker(), (guard::Saved{guard::Kind::Mutter, "", {ramp(1, linear(256))}}));
  runs_.stop();
  EXPECT_EQ(red(1), linear(256));
}

TEST_F(MutterPrivacy, MonitorsPluggedAndUnpluggedDuringARun) {
  desktop({crtc(1, linear(256)), {.id = 3, .red = linear(8), .green = linear(8), .blue = linear(8), .refuse_gamma = true}});
  start_daemon();
  ASSERT_TRUE(mutter::start(run()));  // CRTC 3 has no gamma: one counted, enough
  desktop_->plug_crtc(crtc(2, linear(128)));
  EXPECT_TRUE(eventually([&] { return black(2); }, kLimit));
  EXPECT_EQ(written_marker(), (guard::Saved{guard::Kind::Mutter, "", {ramp(1, linear(256)), ramp(2, linear(128))}}));
  desktop_->unplug_crtc(1);
  passes(1);
  runs_.stop();
  EXPECT_EQ(red(2), linear(128));
  EXPECT_EQ(red(3), linear(8));
  EXPECT_TRUE(logs_->take().empty());  // the unplugged one is skipped without a word
}

TEST_F(MutterPrivacy, AFailedFirstWritePutsBackWhatWasSavedAndReportsIt) {
  desktop({crtc(1, linear(256)), crtc(2, linear(256))});
  start_daemon();
  desktop_->fail_gamma_writes(1);
  auto started = mutter::start(run());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().ends_with("the gamma was refused")) << started.error();  // the D-Bus error's text
  EXPECT_EQ(red(1), linear(256));
  EXPECT_EQ(red(2), linear(256));
  EXPECT_FALSE(fs::exists(guard::marker_path()));
  EXPECT_FALSE(guard::LIVE);
  EXPECT_TRUE(eventually([&] { return runs_.running() == 0; }, kLimit));
  EXPECT_TRUE(eventually([&] { return server_->all_closed(); }, kLimit));
}

TEST_F(MutterPrivacy, WithoutTheServiceNothingIsAskedOfTheBus) {
  desktop({crtc(1, linear(256))});
  EXPECT_FALSE(mutter::available());
  EXPECT_EQ(desktop_->count("GetResources"), 0u);
  auto started = mutter::start(run());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("the service cannot grab the input (")) << started.error();
  EXPECT_TRUE(started.error().ends_with(")"));
  EXPECT_EQ(red(1), linear(256));
  EXPECT_EQ(desktop_->count("GetResources"), 0u);
}

TEST_F(MutterPrivacy, NoDisplayConfigurationIsNotAvailable) {
  start_daemon();
  EXPECT_FALSE(mutter::available());
  auto started = mutter::start(run());
  ASSERT_FALSE(started);
  EXPECT_TRUE(eventually([&] { return server_->all_closed(); }, kLimit));
}

TEST_F(MutterPrivacy, TheServicesExitKeysAreToldOnce) {
  desktop({crtc(1, linear(256))});
  start_daemon();
  ASSERT_TRUE(mutter::start(run()));
  ASSERT_TRUE(eventually([&] { return grabbed(); }, kLimit));
  server_->press("event0", {{KEY_LEFTCTRL, 1}, {KEY_RIGHTALT, 1}, {KEY_LEFTMETA, 1}, {KEY_P, 1}});
  ASSERT_TRUE(eventually([&] { return runs_.exits == 1; }, kLimit));
  passes(3);  // the dead lock says no more
  EXPECT_EQ(runs_.exits, 1);
  EXPECT_EQ(lost_, 0);
  EXPECT_TRUE(black(1));  // until control sets the stop flag
  runs_.stop();
  EXPECT_EQ(red(1), linear(256));
}

TEST_F(MutterPrivacy, TheServiceGoneIsALostGrab) {
  desktop({crtc(1, linear(256))});
  start_daemon();
  ASSERT_TRUE(mutter::start(run()));
  daemon_.kill();
  ASSERT_TRUE(eventually([&] { return lost_ == 1; }, kLimit));
  passes(3);
  EXPECT_EQ(lost_, 1);
  EXPECT_EQ(runs_.exits, 0);
}

// The lock is the seat user's: another local user can neither take one nor
// end the one held.
TEST_F(MutterPrivacy, AnotherUserCannotTakeOrEndTheSeatUsersLock) {
  desktop({crtc(1, linear(256))});
  start_daemon();
  ASSERT_TRUE(mutter::start(run()));
  ASSERT_TRUE(eventually([&] { return grabbed(); }, kLimit));
  for (std::uint32_t uid : {1000u, 1001u}) {
    const std::string got = quillory_desktop_helper::testing::run_as(uid, {}, [] {
      auto lock = PrivacyLock::take();
      if (lock) return std::string("taken");
      return std::string(unix::is_other_user(lock.error()) ? "other user" : lock.error().message());
    });
    EXPECT_EQ(got, "other user") << "uid " << uid;
  }
  passes(3);
  EXPECT_EQ(lost_ + runs_.exits, 0);
  EXPECT_TRUE(grabbed());
  EXPECT_TRUE(black(1));
}

TEST_F(MutterPrivacy, TheGuardAndTheMarkerPutAMutterRecordBack) {
  desktop({crtc(1, Channel(256)), crtc(2, Channel(16))});
  const guard::Saved saved{guard::Kind::Mutter, "", {ramp(1, linear(256))}};
  // The app as the guard, its input ending without "ok".
  proc::Command cmd(QUILLORY_APP_EXE);
  cmd.env(guard::kGuardEnv, "1").stdin_from(proc::Stdio::Pipe).stdout_to(proc::Stdio::Null).stderr_to(proc::Stdio::Null);
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  const std::string line = guard::encode(saved) + "\n";
  ASSERT_EQ(::write(child->stdin_pipe().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  child->stdin_pipe().reset();
  auto status = child->wait();
  ASSERT_TRUE(status && status->success());
  EXPECT_EQ(red(1), linear(256));
  EXPECT_EQ(red(2), Channel(16));
  // And the marker at the next go_online.
  desktop_->plug_crtc(crtc(4, Channel(4)));
  std::ofstream(guard::marker_path()) << guard::encode(guard::Saved{guard::Kind::Mutter, "", {ramp(4, linear(4))}});
  guard::restore_marker();
  EXPECT_EQ(red(4), linear(4));
  EXPECT_FALSE(fs::exists(guard::marker_path()));
}

}  // namespace
