// The KMS capture of quillory-service --daemon, black box: the daemon runs in
// a private mount and network namespace with a stand-in ffmpeg
// (testing/kms_ffmpeg.h) that runs the real ffmpeg on a test pattern and a
// device directory of its own (an empty file stands for the card). The
// seat's user is root, so this test program is the app.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

#include "desktop_helper/linux/capture.h"
#include "desktop_helper/linux/client.h"
#include "desktop_helper/unix/service_test_support.h"
#include "proto/wire.h"
#include "testing/eventually.h"
#include "testing/kms_ffmpeg.h"
#include "testing/rtp_video.h"
#include "testing/temp_dir.h"
#include "testing/procfs.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
namespace capture = quillory_desktop_helper::linux::capture;
namespace client = quillory_desktop_helper::linux::client;
namespace wire = quillory_proto::wire;
using namespace quillory_desktop_helper::testing;
using namespace std::chrono_literals;
using quillory_testing::eventually;

namespace {

constexpr std::chrono::seconds kLimit{20};

std::string ask(const unix::Stream& conn, const protocol::Request& request) {
  if (!unix::send(conn, request)) return "closed";
  auto r = unix::recv<protocol::Reply>(conn, kLimit);
  if (!r) return r.error().kind() == unix::ErrorKind::UnexpectedEof ? "closed" : r.error().message();
  return protocol::write(*r);
}

std::string state_text(std::uint32_t gen) {
  return protocol::write(protocol::Reply{protocol::StateInfo{0, gen, 0, true}});
}

class DaemonCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = enter_service_namespace(0);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(place_dri(with_card()));
    dir_.emplace();  // inside the namespace
    fake_.emplace(dir_->path() / "ff");
    fake_->set("screen", "1280x720");
    ASSERT_TRUE(daemon_.start({"NO_COLOR=1", "QUILLORY_LOG=debug",
                               "QUILLORY_SERVICE_FFMPEG=" + fake_->program().string(), "QUILLORY_KMS_ENCODER=software"}))
        << "no \"service: ready\"";
    auto rx = quillory_testing::UdpIntake::bind();
    ASSERT_TRUE(rx) << rx.error();
    app_.emplace(std::move(*rx));
  }
  void TearDown() override { daemon_.kill(); }
  virtual bool with_card() const { return true; }

  protocol::CaptureStart request(std::uint32_t kbps = 6000) const {
    protocol::CaptureStart c;
    c.width = 1280;
    c.height = 720;
    c.fps = 30;
    c.bitrate_kbps = kbps;
    c.dest = "rtp://127.0.0.1:" + std::to_string(app_->port());
    c.codec = "h264";
    c.draw_mouse = true;
    return c;
  }
  unix::Stream connect() {
    auto c = unix::connect(unix::kSocketPath);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : unix::Stream();
  }
  // Starts the capture on `conn`, the first of the daemon's, and waits until
  // its ffmpeg child runs: `pid`.
  void start_capture(const unix::Stream& conn, int& pid) {
    ASSERT_EQ(ask(conn, request()), R"({"r":"ok"})");
    ASSERT_TRUE(eventually([&] { return fake_->capture_pids().size() == 1; }));
    pid = fake_->capture_pids().back();
    ASSERT_TRUE(eventually([&] { return quillory_testing::process_alive(pid); }));
  }
  // Takes what arrived at the app's port; the pictures decoded so far count in `frames`.
  void drain(std::vector<std::uint16_t>& seqs, std::set<std::uint32_t>& ssrcs) {
    while (auto p = app_->receive(0ms)) {
      if (p->size() < 12) continue;
      seqs.push_back(wire::get_be16(&(*p)[2]));
      ssrcs.insert(wire::get_be32(&(*p)[8]));
      frames_ += static_cast<int>(decoder_.feed(*p).size());
    }
  }
  // Asks state every 100 ms (a client's pace) until `done`, at most kLimit.
  template <class F>
  bool state_until(const unix::Stream& conn, F done, std::string* last = nullptr) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < until) {
      const std::string a = ask(conn, protocol::State{});
      if (last) *last = a;
      if (done(a)) return true;
      if (a == "closed") return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::optional<quillory_testing::TempDir> dir_;
  std::optional<quillory_testing::KmsFfmpeg> fake_;
  Daemon daemon_;
  std::optional<quillory_testing::UdpIntake> app_;
  quillory_testing::RtpVideoDecoder decoder_;
  int frames_ = 0;
};

TEST_F(DaemonCapture, OneStreamAtTheAppsPortAcrossRestarts) {
  auto conn = connect();
  EXPECT_EQ(ask(conn, request()), R"({"r":"ok"})");
  EXPECT_EQ(ask(conn, protocol::State{}), state_text(1));
  EXPECT_TRUE(daemon_.wait_for_line("kms: capture card=/dev/dri/card0 screen=1280x720 size=1280x720 fps=30 kbps=6000"));
  std::vector<std::uint16_t> seqs;
  std::set<std::uint32_t> ssrcs;
  ASSERT_TRUE(state_until(conn, [&](const std::string&) {
    drain(seqs, ssrcs);
    return frames_ >= 5;
  }));
  // The child exits: the next state a second after its start restarts it.
  ASSERT_EQ(fake_->capture_pids().size(), 1u);
  const int first = fake_->capture_pids().back();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(state_until(conn, [](const std::string& a) { return a == state_text(2); }));
  const int before = frames_;
  ASSERT_TRUE(state_until(conn, [&](const std::string&) {
    drain(seqs, ssrcs);
    return frames_ >= before + 5;
  }));
  EXPECT_EQ(ssrcs, std::set<std::uint32_t>{capture::kRelaySsrc});
  for (std::size_t i = 1; i < seqs.size(); ++i)
    ASSERT_EQ(seqs[i], static_cast<std::uint16_t>(seqs[i - 1] + 1)) << "packet " << i;
}

TEST_F(DaemonCapture, BitrateChangesOfATenthRestartTheChild) {
  auto conn = connect();
  ASSERT_EQ(ask(conn, request(6000)), R"({"r":"ok"})");
  ASSERT_TRUE(eventually([&] { return fake_->capture_pids().size() == 1; }));
  EXPECT_EQ(ask(conn, protocol::SetBitrate{6500}), R"({"r":"ok"})");
  EXPECT_EQ(ask(conn, protocol::SetBitrate{8000}), R"({"r":"ok"})");  // too soon after the start
  EXPECT_EQ(fake_->capture_pids().size(), 1u);
  EXPECT_EQ(ask(conn, protocol::State{}), state_text(1));
  // Asked again at a client's pace, 8000 takes effect once 2 s have passed.
  std::string last;
  ASSERT_TRUE(state_until(conn, [&](const std::string&) {
    (void)ask(conn, protocol::SetBitrate{8000});
    return ask(conn, protocol::State{}) == state_text(2);
  }));
  EXPECT_TRUE(eventually([&] { return fake_->capture_pids().size() == 2; }));
  EXPECT_NE(fake_->calls().back().find("-b:v 8000k"), std::string::npos) << fake_->calls().back();
  EXPECT_EQ(ask(conn, protocol::RequestIdr{}), R"({"r":"ok"})");
  EXPECT_EQ(ask(conn, protocol::SwitchOutput{1}), R"({"r":"ok"})");
}

TEST_F(DaemonCapture, NoUsablePlanesTriesAWake) {
  fake_->set("grab", "planes");
  auto conn = connect();
  ASSERT_EQ(ask(conn, request()), R"({"r":"ok"})");
  // No uinput and no X display here: the wake is tried and cannot be made.
  ASSERT_TRUE(state_until(conn, [&](const std::string&) { return daemon_.has_line("kms: cannot wake the screen"); }));
  EXPECT_TRUE(daemon_.wait_for_line("kms ffmpeg: [kmsgrab @ 0x55] No usable planes found."));
}

TEST_F(DaemonCapture, SilenceEndsTheCaptureAndItsChild) {
  auto conn = connect();
  int pid = 0;
  ASSERT_NO_FATAL_FAILURE(start_capture(conn, pid));
  auto r = unix::recv<protocol::Reply>(conn, kLimit);  // waits for the service to give up
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), unix::ErrorKind::UnexpectedEof);
  EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(pid); }, kLimit));
}

// The next reply on `conn` without asking, as its JSON, or "closed".
std::string unasked(const unix::Stream& conn) {
  auto r = unix::recv<protocol::Reply>(conn, kLimit);
  if (r) return protocol::write(*r);
  const bool closed =
      r.error().kind() == unix::ErrorKind::UnexpectedEof || r.error().code() == std::errc::connection_reset;
  return closed ? "closed" : r.error().message();
}

// The seat goes from uid 1000 to 1001 during 1000's capture (a socket peer
// process whose connection the test speaks on), silent or asking only for
// key frames, each of which would keep it from its read time-out: either way
// the capture ends with `err` "other_user" and its child is stopped.
TEST_F(DaemonCapture, ACaptureOfAUserWhoLostTheSeatEndsWhateverItSends) {
  auto program = allow_socket_peer(QUILLORY_SOCKET_PEER);
  ASSERT_TRUE(program) << program.error();
  for (const bool asks : {false, true}) {
    const std::string name = asks ? "request_idr only" : "silent";
    ASSERT_TRUE(write_seat("ACTIVE_UID=1000\n"));
    auto peer = PeerProcess::start({.program = *program, .uid = kUser});
    ASSERT_TRUE(peer) << peer.error();
    const auto& conn = (*peer)->conn();
    const std::size_t before = fake_->capture_pids().size();
    ASSERT_EQ(ask(conn, request()), R"({"r":"ok"})") << name;
    ASSERT_TRUE(eventually([&] { return fake_->capture_pids().size() == before + 1; })) << name;
    const int pid = fake_->capture_pids().back();
    ASSERT_TRUE(eventually([&] { return quillory_testing::process_alive(pid); })) << name;
    // Asks at a client's pace until the answer is not `ok`; a request the
    // service no longer takes still finds its last word.
    std::string last = "never asked";
    std::thread asking;
    if (asks)
      asking = std::thread([&] {
        const auto until = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < until) {
          (void)unix::send(conn, protocol::RequestIdr{});
          last = unasked(conn);
          if (last != R"({"r":"ok"})") return;
          std::this_thread::sleep_for(100ms);
        }
      });
    const auto switched = write_seat("ACTIVE_UID=1001\n");
    if (asks) {
      asking.join();
    } else if (switched) {
      last = unasked(conn);
    }
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(last, R"({"r":"err","msg":"other_user"})") << name;
    EXPECT_EQ(unasked(conn), "closed") << name;
    EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(pid); }, kLimit)) << name;
  }
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=uid 1000 is not the user of the screen"));
}

TEST_F(DaemonCapture, KillingTheDaemonLeavesNoFfmpeg) {
  auto conn = connect();
  int pid = 0;
  ASSERT_NO_FATAL_FAILURE(start_capture(conn, pid));
  daemon_.kill();
  EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(pid); }, kLimit));
}

class DaemonCaptureWithoutACard : public DaemonCapture {
  bool with_card() const override { return false; }
};

TEST_F(DaemonCaptureWithoutACard, TheAppIsToldThatThereIsNothingToCapture) {
  auto conn = connect();
  EXPECT_EQ(ask(conn, request()),
            R"({"r":"err","msg":"no DRM device for the KMS capture: there is no /dev/dri/card0"})");
  EXPECT_FALSE(unix::recv<protocol::Reply>(conn, kLimit));  // and the connection ends
  EXPECT_TRUE(fake_->capture_pids().empty());
  EXPECT_FALSE(daemon_.has_line("kms: capture "));
}

TEST_F(DaemonCapture, TheAppsCaptureHandleFollowsTheBuildGeneration) {
  auto handle = client::start_kms_capture(1281, 721, 30, 4000, "rtp://127.0.0.1:" + std::to_string(app_->port()) + "?pkt_size=1200",
                                          true);
  ASSERT_TRUE(handle) << handle.error().message();
  ASSERT_TRUE(eventually([&] { return handle->build_gen() == 1; }, kLimit));
  ASSERT_TRUE(eventually([&] { return fake_->capture_pids().size() == 1; }));
  ::kill(fake_->capture_pids().back(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return handle->build_gen() == 2; }, kLimit));
  EXPECT_TRUE(handle->is_alive());
  EXPECT_TRUE(daemon_.wait_for_line("size=1280x720"));
  // An H.265 capture is refused by the daemon with its reason.
  protocol::CaptureStart h265 = request();
  h265.codec = "h265";
  auto conn = connect();
  EXPECT_EQ(ask(conn, h265), R"({"r":"err","msg":"the KMS capture makes H.264 only"})");
}

}  // namespace
