// The session's Linux capture state: numbered starts, live changes on the
// running capture and on a start in flight, key frames, the session's end;
// and the choice of the service's KMS capture.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "app/host/hosting/handlers/linux_capture_state.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/fake_wayland_capture.h"
#include "testing/temp_dir.h"

namespace handlers = quillory::host::handlers;
namespace lcs = quillory::host::handlers::linux_capture_state;
namespace linux_capture = quillory::host::linux_capture;
using namespace quillory_base::short_names;
namespace wire = quillory_core::service::wire;
using quillory_testing::FakeCaptureLog;
using quillory_testing::fake_capture;
using linux_capture::LinuxCapture;
using quillory_testing::ScopedEnv;

namespace {

wire::StreamReq request(std::uint32_t kbps = 8000, wire::LossRecovery recovery = wire::LossRecovery::Normal) {
  wire::StreamReq r;
  r.port = 5004;
  r.codec = "h264";
  r.width = 1920;
  r.height = 1080;
  r.fps = 60;
  r.bitrate_kbps = kbps;
  r.loss_recovery = recovery;
  return r;
}

struct Fake {
  std::shared_ptr<FakeCaptureLog> log = std::make_shared<FakeCaptureLog>();
  LinuxCapture capture() const { return LinuxCapture(fake_capture(log)); }
};

TEST(LinuxCaptureState, TwoBeginsLeaveOnlyTheSecondAbleToPublish) {
  lcs::LinuxCaptureState state;
  const auto first = state.begin(request(1000));
  const auto second = state.begin(request(2000));
  EXPECT_NE(first, second);
  EXPECT_FALSE(state.current(first));
  EXPECT_TRUE(state.current(second));

  Fake a, b;
  auto back = state.publish(first, a.capture());
  ASSERT_TRUE(back.has_value()) << "a stale start installed its capture";
  EXPECT_FALSE(state.running());
  EXPECT_TRUE(state.pending()) << "a refused publish changes nothing";

  EXPECT_FALSE(state.publish(second, b.capture()).has_value());
  EXPECT_TRUE(state.running());
  EXPECT_FALSE(state.pending());
  EXPECT_EQ(state.running_request()->bitrate_kbps, 2000u) << "the second start's request is the running one";
  // A publish of the same number again is refused: no start is pending.
  Fake c;
  EXPECT_TRUE(state.publish(second, c.capture()).has_value());
}

TEST(LinuxCaptureState, TeardownDuringAStartRefusesItsCaptureAndLeavesTheSlotIdle) {
  rt::Runtime runtime({.worker_threads = 1});
  lcs::LinuxCaptureState state;
  Fake old;
  const auto n0 = state.begin(request());
  ASSERT_FALSE(state.publish(n0, old.capture()).has_value());

  const auto n1 = state.begin(request(3000));  // a restart in flight
  runtime.block_on(lcs::end_session(state));    // the session ends meanwhile
  EXPECT_EQ(old.log->stops(), 1) << "the running capture is stopped in order";
  EXPECT_FALSE(state.current(n1));

  Fake started;
  auto back = state.publish(n1, started.capture());
  ASSERT_TRUE(back.has_value()) << "a start overtaken by the session's end installed its capture";
  runtime.block_on(std::move(*back).stop());  // what its start task does
  EXPECT_EQ(started.log->stops(), 1);
  EXPECT_FALSE(state.running());
  EXPECT_EQ(old.log->drops() + started.log->drops(), 0);
}

TEST(LinuxCaptureState, TheCleanUpGuardsEndStopsInTheBackground) {
  rt::Runtime runtime({.worker_threads = 1});
  lcs::LinuxCaptureState state;
  Fake running;
  const auto n = state.begin(request());
  ASSERT_FALSE(state.publish(n, running.capture()).has_value());
  lcs::end_session_later(state, runtime.executor());
  EXPECT_FALSE(state.running());
  EXPECT_FALSE(state.current(n));
  EXPECT_TRUE(quillory_testing::eventually([&] { return running.log->stops() == 1; }));
  EXPECT_EQ(running.log->drops(), 0);
}

TEST(LinuxCaptureState, ALiveChangeDuringARestartReachesTheOldCaptureNowAndTheNewOneOnPublish) {
  lcs::LinuxCaptureState state;
  Fake old, next;
  ASSERT_FALSE(state.publish(state.begin(request(8000)), old.capture()).has_value());
  const auto restart = state.begin(request(8000));

  auto r = state.try_restream(request(5000, wire::LossRecovery::ShortGop));
  ASSERT_TRUE(std::holds_alternative<lcs::AppliedLive>(r));
  EXPECT_TRUE(std::get<lcs::AppliedLive>(r).bitrate_set);
  EXPECT_EQ(old.log->bitrates(), std::vector<std::uint32_t>{5000});
  EXPECT_EQ(old.log->short_gops(), std::vector<bool>{true});
  EXPECT_EQ(state.running_request()->bitrate_kbps, 5000u);
  EXPECT_EQ(state.running_request()->loss_recovery, wire::LossRecovery::ShortGop);

  // A second change with no bitrate: the queue keeps 5000, the GOP follows it.
  r = state.try_restream(request(0, wire::LossRecovery::Normal));
  ASSERT_TRUE(std::holds_alternative<lcs::AppliedLive>(r));
  EXPECT_FALSE(std::get<lcs::AppliedLive>(r).bitrate_set) << "no bitrate was set";
  EXPECT_EQ(old.log->bitrates(), std::vector<std::uint32_t>{5000});
  EXPECT_EQ(old.log->short_gops(), (std::vector<bool>{true, false}));

  ASSERT_FALSE(state.publish(restart, next.capture()).has_value());
  EXPECT_EQ(next.log->bitrates(), std::vector<std::uint32_t>{5000}) << "the queued bitrate";
  EXPECT_EQ(next.log->short_gops(), std::vector<bool>{false}) << "the queued short-GOP setting";
  EXPECT_EQ(state.running_request()->bitrate_kbps, 0u) << "the pending request became the running one";
  EXPECT_EQ(old.log->drops(), 1) << "the old capture still in the slot is released";
}

TEST(LinuxCaptureState, ChangesThatNeedARestartAreHandedBack) {
  lcs::LinuxCaptureState state;
  EXPECT_TRUE(std::holds_alternative<wire::StreamReq>(state.try_restream(request(4000))))
      << "nothing running";
  Fake running;
  ASSERT_FALSE(state.publish(state.begin(request(8000)), running.capture()).has_value());
  struct Case {
    const char* name;
    void (*edit)(wire::StreamReq&);
  };
  const Case cases[] = {
      {"display", [](wire::StreamReq& r) { r.display_idx = 1; }},
      {"size", [](wire::StreamReq& r) { r.width = 1280; }},
      {"codec", [](wire::StreamReq& r) { r.codec = "h265"; }},
      {"fps", [](wire::StreamReq& r) { r.fps = 30; }},
      {"game mode", [](wire::StreamReq& r) { r.game_mode = true; }},
  };
  for (const auto& c : cases) {
    auto changed = request(4000);
    c.edit(changed);
    auto r = state.try_restream(changed);
    ASSERT_TRUE(std::holds_alternative<wire::StreamReq>(r)) << c.name;
    EXPECT_EQ(std::get<wire::StreamReq>(r), changed) << c.name;
  }
  EXPECT_TRUE(running.log->bitrates().empty());
  EXPECT_TRUE(running.log->short_gops().empty());
}

TEST(LinuxCaptureState, OnlyTheRecoveryChangedSetsNoBitrate) {
  lcs::LinuxCaptureState state;
  Fake running;
  ASSERT_FALSE(state.publish(state.begin(request(8000)), running.capture()).has_value());
  for (auto mode : {wire::LossRecovery::IntraRefresh, wire::LossRecovery::Normal}) {
    auto r = state.try_restream(request(0, mode));
    ASSERT_TRUE(std::holds_alternative<lcs::AppliedLive>(r));
    EXPECT_FALSE(std::get<lcs::AppliedLive>(r).bitrate_set);
  }
  EXPECT_TRUE(running.log->bitrates().empty());
  EXPECT_EQ(running.log->short_gops(), (std::vector<bool>{true, false}));
  // An encoder without a bitrate property reports that the bitrate was not set.
  running.log->set_has_bitrate(false);
  auto r = state.try_restream(request(6000));
  EXPECT_EQ(std::get<lcs::AppliedLive>(r), lcs::AppliedLive{false});
  EXPECT_EQ(state.running_request()->bitrate_kbps, 6000u);
}

TEST(LinuxCaptureState, AKeyFrameReachesOnlyARunningCapture) {
  lcs::LinuxCaptureState state;
  state.request_keyframe();  // idle: nothing to ask
  const auto n = state.begin(request());
  state.request_keyframe();  // only a start pending: nothing is sent
  Fake started;
  ASSERT_FALSE(state.publish(n, started.capture()).has_value());
  EXPECT_EQ(started.log->keyframes(), 0);
  state.request_keyframe();
  EXPECT_EQ(started.log->keyframes(), 1);
  auto taken = state.take();
  ASSERT_TRUE(taken.has_value());
  state.request_keyframe();
  EXPECT_EQ(started.log->keyframes(), 1);
  EXPECT_FALSE(state.take().has_value());
}

TEST(LinuxCaptureState, StartsFromManyThreadsEndWithTheLastStartRunning) {
  lcs::LinuxCaptureState state;
  std::vector<std::thread> threads;
  std::atomic<int> installed{0};
  std::vector<std::shared_ptr<FakeCaptureLog>> logs(8);
  for (auto& l : logs) l = std::make_shared<FakeCaptureLog>();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const auto n = state.begin(request(1000 + i));
      if (!state.publish(n, LinuxCapture(fake_capture(logs[i]))).has_value()) installed++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(installed.load(), 1);
  // The last begin cannot be overtaken: its capture runs and nothing is pending.
  EXPECT_TRUE(state.running());
  EXPECT_FALSE(state.pending());
  EXPECT_EQ(state.generation(), 8u);
}

TEST(KmsWanted, VariableServiceAndSessionTable) {
  struct Case {
    std::optional<std::string_view> variable;
    bool service, wayland, wanted;
  };
  const Case cases[] = {
      {"0", true, true, false},  {"0", true, false, false},
      {"1", true, false, true},  {"1", true, true, true},
      {std::nullopt, true, true, true}, {std::nullopt, true, false, false},
      {"true", true, false, false}, {"true", true, true, true},
      {"01", true, false, false}, {"", true, true, true},
      {"1", false, true, false}, {std::nullopt, false, true, false}, {"0", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_capture::kms_wanted_by(c.variable, c.service, c.wayland), c.wanted)
        << c.variable.value_or("<unset>") << " service=" << c.service << " wayland=" << c.wayland;
  }
}

TEST(KmsWanted, ReadsTheVariableTheSocketAndTheSession) {
  quillory_testing::TempDir dir;
  const auto socket = dir.path() / "desktop.sock";
  ScopedEnv display("WAYLAND_DISPLAY", std::nullopt);
  struct Case {
    std::optional<std::string> variable, session;
    bool listening, wanted;
  };
  const Case cases[] = {
      {std::nullopt, "wayland", true, true},  {std::nullopt, "x11", true, false},
      {"1", "x11", true, true},               {"0", "wayland", true, false},
      {"1", "wayland", false, false},         {"\xff", "wayland", true, true},  // not text: unset
  };
  for (const auto& c : cases) {
    ScopedEnv variable(linux_capture::kServiceVariable, c.variable);
    ScopedEnv session("XDG_SESSION_TYPE", c.session);
    int fd = -1;
    if (c.listening) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_EQ(linux_capture::kms_wanted(socket), c.wanted)
        << c.variable.value_or("<unset>") << " " << c.session.value_or("<unset>") << " " << c.listening;
    if (fd >= 0) ::close(fd);
    std::filesystem::remove(socket);
  }
}

}  // namespace
