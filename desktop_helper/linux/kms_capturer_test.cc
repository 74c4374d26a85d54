// The Linux back-end's capture and screen probe over the stand-in ffmpeg
// (testing/kms_ffmpeg.h: the real ffmpeg on a test pattern in place of the
// grab), its RTP carried by the unattended host's media forwarder. Runs in a
// network namespace of its own (loopback only).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/service/media.h"
#include "core/service/media/forward_test_support.h"
#include "desktop_helper/linux/backend.h"
#include "desktop_helper/linux/kms_capture_test_support.h"
#include "desktop_helper/unix/host/forward.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/mountns.h"
#include "testing/procfs.h"

namespace {

namespace backend = quillory_desktop_helper::linux::backend;
namespace host = quillory_desktop_helper::unix::host;
namespace forward = host::forward;
using namespace quillory_base::short_names;
namespace wire = quillory_core::service::wire;
using namespace std::chrono_literals;
using quillory_testing::eventually;
using quillory_core::service::media::test_support::capture_send;
using quillory_core::service::media::test_support::CapturedFrames;
using Bytes = std::vector<std::uint8_t>;

constexpr const char kLogger[] = "quillory_desktop_helper::linux::backend";

wire::StreamReq request(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps) {
  wire::StreamReq r;
  r.width = width;
  r.height = height;
  r.fps = fps;
  r.bitrate_kbps = kbps;
  r.media_over_session = true;
  return r;
}

class KmsCapturerTest : public quillory_desktop_helper::testing::FakeKms {
 protected:
  void SetUp() override {
    FakeKms::SetUp();
    auto [tx, rx] = forward::nack_channel();
    nacks_.emplace(std::move(tx));
    forward::Send send = [s = sink_](forward::Frame f) { return capture_send(s, std::move(f)); };
    fwd_ = runtime_.block_on(forward::start_with(std::move(send), std::move(rx)));
    ASSERT_TRUE(fwd_);
  }
  void TearDown() override {
    fwd_.reset();
    nacks_.reset();
  }
  bool frames(std::size_t n) {
    return eventually([&] { return sink_->size() >= n; }, 20s);
  }

  rt::Runtime runtime_{{.worker_threads = 2, .name = "kmstest"}};
  // The frames the forwarder sent into the "session".
  std::shared_ptr<CapturedFrames> sink_ = std::make_shared<CapturedFrames>();
  std::optional<rt::Sender<forward::NackList>> nacks_;
  std::optional<forward::Forwarder> fwd_;
};

TEST_F(KmsCapturerTest, KeepAliveBeforeTheFirstSetStartsNothing) {
  backend::KmsCapturer c(options());
  c.keep_alive();
  c.keep_alive();
  EXPECT_EQ(c.running(), nullptr);
  EXPECT_TRUE(fake_.capture_pids().empty());
}

TEST_F(KmsCapturerTest, TheHostsChoiceIs30FpsAt6000AndTheVideoIsForwarded) {
  backend::KmsCapturer c(options());
  c.set(request(1280, 720, 0, 0), fwd_->video_port);
  ASSERT_NE(c.running(), nullptr);
  EXPECT_EQ(c.running()->plan().fps, 30u);
  EXPECT_EQ(c.running()->plan().bitrate_kbps, 6000u);
  ASSERT_TRUE(frames(20));
  for (const auto& f : sink_->copy()) {
    EXPECT_EQ(f[0], quillory_core::service::media::kVideoKind);
    EXPECT_EQ(f[2] & 0x7F, host::kVideoPayloadType);
    EXPECT_LE(f.size(), host::kMaxDatagram + 1);
  }
  c.keep_alive();  // a live child: nothing to do
  EXPECT_EQ(fake_.capture_pids().size(), 1u);
}

TEST_F(KmsCapturerTest, ABitrateChangeRestartsOnlyWhenLargeAndNotTooSoon) {
  backend::KmsCapturer c(options());
  c.set(request(1280, 720, 30, 4000), fwd_->video_port);
  ASSERT_NE(c.running(), nullptr);
  const auto gen = c.running()->build_gen();
  ASSERT_TRUE(eventually([&] { return fake_.capture_pids().size() == 1; }));

  c.set(request(1280, 720, 30, 4200), fwd_->video_port);  // 5 %: nothing changes
  EXPECT_EQ(c.running()->build_gen(), gen);
  EXPECT_EQ(c.running()->plan().bitrate_kbps, 4000u);
  c.set(request(1280, 720, 30, 6000), fwd_->video_port);  // 50 %, but the start is under 2 s old
  EXPECT_EQ(c.running()->build_gen(), gen);
  EXPECT_EQ(c.running()->plan().bitrate_kbps, 4000u);

  clock_.advance(2s);
  c.set(request(1280, 720, 30, 6000), fwd_->video_port);
  EXPECT_EQ(c.running()->plan().bitrate_kbps, 6000u);
  EXPECT_NE(c.running()->build_gen(), gen);
  ASSERT_TRUE(eventually([&] { return fake_.capture_pids().size() == 2; }));
  const auto pids = fake_.capture_pids();
  EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(pids[0]); }));
}

TEST_F(KmsCapturerTest, AnotherWidthReplacesTheCapture) {
  backend::KmsCapturer c(options());
  c.set(request(1280, 720, 30, 4000), fwd_->video_port);
  ASSERT_NE(c.running(), nullptr);
  ASSERT_TRUE(eventually([&] { return fake_.capture_pids().size() == 1; }));
  const int first = fake_.capture_pids()[0];
  c.set(request(640, 360, 30, 4000), fwd_->video_port);
  ASSERT_NE(c.running(), nullptr);
  EXPECT_EQ(c.running()->plan().width, 640u);
  ASSERT_TRUE(eventually([&] { return fake_.capture_pids().size() == 2; }));
  EXPECT_FALSE(quillory_testing::process_alive(first));  // the old capture ended before the new one started
  EXPECT_TRUE(quillory_testing::process_alive(fake_.capture_pids()[1]));
}

TEST_F(KmsCapturerTest, AnotherPortIsIgnored) {
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);

  backend::KmsCapturer c(options());
  c.set(request(1280, 720, 30, 4000), fwd_->video_port);
  ASSERT_TRUE(frames(5));
  const auto gen = c.running()->build_gen();
  c.set(request(1280, 720, 30, 4000), ntohs(a.sin_port));
  EXPECT_EQ(c.running()->build_gen(), gen);
  const std::size_t before = sink_->size();
  ASSERT_TRUE(frames(before + 20));  // the stream goes on to the first port
  std::uint8_t buf[2048];
  EXPECT_LT(::recv(other, buf, sizeof buf, MSG_DONTWAIT), 0);  // and nothing reached the other
  EXPECT_EQ(fake_.capture_pids().size(), 1u);
  ::close(other);
}

TEST_F(KmsCapturerTest, TheTroubleTellsTheViewerWhyThereIsNoPicture) {
  const std::string card = this->card();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string trouble;
  };
  const std::vector<Case> cases = {
      {"no card", [&] { std::filesystem::remove(card); },
       "The host cannot capture its screen (no DRM device for the KMS capture: there is no " + card + ")."},
      {"the grab fails", [&] { fake_.set("grab", "planes"); },
       "The host's screen capture fails ([kmsgrab @ 0x55] No usable planes found.)."},
      {"the encoder fails", [&] { fake_.set("grab", "encoder"); },
       "Video encoder failed to start — no encoder worked; tried (Software (CPU))"},
      {"it works", [] {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(card).flush();
    fake_.clear("grab");
    c.arrange();
    backend::KmsCapturer capturer(options());
    capturer.set(request(1280, 720, 30, 4000), fwd_->video_port);
    if (c.trouble.empty()) {
      ASSERT_TRUE(frames(sink_->size() + 5));  // a picture, then nothing to tell
    }
    EXPECT_TRUE(eventually([&] {
      capturer.keep_alive();
      return capturer.trouble() == c.trouble;
    })) << capturer.trouble();
  }
}

TEST_F(KmsCapturerTest, TheScreenSizeIsProbedOnceThroughFfmpeg) {
  fake_.set("screen", "2560x1440");
  backend::LinuxBackend b;
  EXPECT_EQ(b.screen_size(), (host::ScreenSize{2560, 1440}));
  const int after_first = probes();
  EXPECT_EQ(after_first, 1);
  EXPECT_EQ(b.screen_size(), (host::ScreenSize{2560, 1440}));
  EXPECT_EQ(probes(), after_first);
}

// No ffmpeg with the KMS grab anywhere: the environment's names a missing
// program and /usr/bin/ffmpeg (overlaid) lacks kmsgrab.
TEST(KmsCapturerWithoutFfmpeg, TheSizeIs1920x1080AndEverySetLogs) {
  ASSERT_TRUE(quillory_testing::enter_private_mountns());
  ASSERT_TRUE(quillory_testing::place_file("/usr/bin/ffmpeg", "#!/bin/sh\necho Devices:\nexit 0\n", 0755));
  ::setenv("QUILLORY_SERVICE_FFMPEG", "/nonexistent/ffmpeg", 1);
  auto logs = quillory_testing::capture_logs(kLogger);
  logs->take();
  backend::LinuxBackend b;
  EXPECT_EQ(b.screen_size(), (host::ScreenSize{1920, 1080}));
  auto c = b.capturer();
  c->set(request(1280, 720, 0, 0), 5004);
  c->set(request(1280, 720, 0, 0), 5004);
  c->keep_alive();
  const auto lines = logs->take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("host: no KMS capture") != std::string::npos; }),
            2);
}

}  // namespace
