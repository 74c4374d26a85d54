// The KMS capture without DRM: a stand-in ffmpeg (testing/kms_ffmpeg.h)
// answers the probes and runs the real ffmpeg on a test pattern. Runs in a
// network namespace of its own (loopback only).
#include "desktop_helper/linux/capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "base/rt/clock.h"
#include "base/short_names.h"
#include "desktop_helper/linux/kms_capture_test_support.h"
#include "proto/wire.h"
#include "testing/eventually.h"
#include "testing/kms_ffmpeg.h"
#include "testing/rtp_video.h"
#include "testing/temp_dir.h"
#include "testing/procfs.h"

namespace capture = quillory_desktop_helper::linux::capture;
namespace pipeline = quillory_core::pipeline;
namespace wire = quillory_proto::wire;
using namespace quillory_base::short_names;
using namespace std::chrono_literals;
using capture::Size;
using quillory_testing::eventually;
using quillory_testing::KmsFfmpeg;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Time = std::chrono::steady_clock::time_point;

// ---- probes -----------------------------------------------------------------

TEST(Probes, AnFfmpegWithoutKmsgrabIsSkipped) {
  quillory_testing::TempDir dir;
  KmsFfmpeg without(dir.path() / "a"), with(dir.path() / "b");
  without.set("no-kmsgrab", "");
  EXPECT_EQ(capture::choose_ffmpeg({(dir.path() / "missing").string(), without.program().string(),
                                    with.program().string()}),
            with.program().string());
  EXPECT_EQ(capture::choose_ffmpeg({without.program().string()}), std::nullopt);
  ::setenv("QUILLORY_SERVICE_FFMPEG", "/x/ffmpeg", 1);
  const auto c = capture::ffmpeg_candidates();
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c.front(), "/x/ffmpeg");
  EXPECT_EQ(c[c.size() - 2], "/usr/lib/Quillory/resources/ffmpeg");
  EXPECT_EQ(c.back(), "/usr/bin/ffmpeg");
}

TEST(Probes, TheCardOfTheConnectedConnector) {
  struct Connector {
    std::string name, status, enabled;
  };
  struct Case {
    const char* name;
    std::vector<Connector> entries;
    std::string card;
  };
  const std::vector<Case> cases = {
      {"only card1-eDP-1 connected", {{"card0-HDMI-A-1", "disconnected", "disabled"}, {"card1-eDP-1", "connected\n", ""}},
       "/dev/dri/card1"},
      {"none connected", {{"card0-HDMI-A-1", "disconnected", ""}}, "/dev/dri/card0"},
      {"enabled first", {{"card0-DP-1", "connected", "disabled"}, {"card1-DP-2", "connected", "enabled"}},
       "/dev/dri/card1"},
      {"then by name", {{"card2-DP-1", "connected", ""}, {"card1-DP-2", "connected", ""}}, "/dev/dri/card1"},
      {"not a connector", {{"card1", "connected", "enabled"}, {"renderD128-x", "connected", "enabled"}},
       "/dev/dri/card0"},
  };
  for (const auto& c : cases) {
    quillory_testing::TempDir dir;
    for (const auto& e : c.entries) {
      fs::create_directories(dir.path() / e.name);
      std::ofstream(dir.path() / e.name / "status") << e.status;
      if (!e.enabled.empty()) std::ofstream(dir.path() / e.name / "enabled") << e.enabled;
    }
    EXPECT_EQ(capture::display_card(dir.path()), c.card) << c.name;
  }
  EXPECT_EQ(capture::display_card("/nonexistent/drm"), "/dev/dri/card0");
}

TEST(Probes, TheVideoLineGivesTheSize) {
  const std::vector<std::pair<std::string, std::optional<Size>>> cases = {
      {"  Stream #0:0: Video: wrapped_avframe, drm_prime, 2560x1440, 30 fps\n", Size{2560, 1440}},
      {"x\n  Stream: Video: a, +1920x+1080 [SAR 1:1]\n  Video: b, 640x480\n", Size{1920, 1080}},
      {"  Stream: Video: wrapped_avframe, 32x32, q=2-31\n  Video: 1920x1080\n", std::nullopt},
      {"no video here 1920x1080\n", std::nullopt},
      {"  Video: 0x7f12, 64x64", Size{64, 64}},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(capture::parse_video_size(text), size) << text;
}

TEST(Probes, ScreenProbeAnswersAndTheEightSecondKill) {
  quillory_testing::TempDir dir;
  KmsFfmpeg fake(dir.path());
  const std::string ff = fake.program().string();
  fake.set("screen", "2560x1440");
  EXPECT_EQ(capture::screen_size(ff, "/dev/dri/card0"), (Size{2560, 1440}));
  fake.set("screen", "tiny");
  EXPECT_EQ(capture::screen_size(ff, "/dev/dri/card0"), std::nullopt);
  fake.clear("screen");
  EXPECT_EQ(capture::screen_size(ff, "/dev/dri/card0"), std::nullopt);
  fake.set("screen", "hang");
  EXPECT_EQ(capture::screen_size(ff, "/dev/dri/card0"), std::nullopt);
  const auto calls = fake.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().find("-hide_banner -device /dev/dri/card0 -f kmsgrab -i - -frames:v 1 -f null -"),
            std::string::npos);
  EXPECT_FALSE(quillory_testing::process_alive(std::stoi(calls.back())));  // killed and reaped
}

TEST(Probes, TestEncodeAndTheTenSecondKill) {
  quillory_testing::TempDir dir;
  KmsFfmpeg fake(dir.path());
  const std::string ff = fake.program().string();
  fake.set("encoder", "ok");
  EXPECT_EQ(capture::test_encoder(ff, "/dev/dri/card0"), pipeline::HwEncoder::Vaapi);
  const auto call = fake.calls().back();
  EXPECT_NE(call.find("-c:v h264_vaapi"), std::string::npos) << call;
  EXPECT_EQ(call.find("-bsf:v"), std::string::npos) << call;
  EXPECT_TRUE(call.ends_with("-frames:v 1 -f null -")) << call;
  fake.clear("encoder");
  EXPECT_EQ(capture::test_encoder(ff, "/dev/dri/card0"), pipeline::HwEncoder::Software);
  fake.set("encoder", "hang");
  EXPECT_EQ(capture::test_encoder(ff, "/dev/dri/card0"), pipeline::HwEncoder::Software);
  EXPECT_FALSE(quillory_testing::process_alive(std::stoi(fake.calls().back())));
}

TEST(Probes, PlanKeepsAnExistingPacketSize) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rtp://127.0.0.1:4000", "rtp://127.0.0.1:4000?pkt_size=1200"},
      {"rtp://127.0.0.1:4000?ttl=1", "rtp://127.0.0.1:4000?ttl=1&pkt_size=1200"},
      {"rtp://127.0.0.1:4000?pkt_size=900", "rtp://127.0.0.1:4000?pkt_size=900"},
  };
  for (const auto& [url, want] : cases) {
    const auto p = capture::plan("/dev/dri/card1", pipeline::HwEncoder::Software, 1280, 720, 30, 4000, url);
    EXPECT_EQ(p.url, want);
    EXPECT_EQ(p.input, "/dev/dri/card1");
    EXPECT_EQ(p.capture, pipeline::CaptureMethod::Kmsgrab);
    EXPECT_EQ(p.codec, pipeline::VCodec::H264);
    EXPECT_EQ(p.width, 1280u);
    EXPECT_EQ(p.bitrate_kbps, 4000u);
  }
  const auto args = capture::capture_args(
      capture::plan("/dev/dri/card0", pipeline::HwEncoder::Software, 640, 360, 30, 2000, "rtp://127.0.0.1:9"));
  const auto cv = std::find(args.begin(), args.end(), "-c:v");
  ASSERT_NE(cv, args.end());
  ASSERT_GE(cv - args.begin(), 4);
  EXPECT_EQ(std::vector<std::string>(cv - 4, cv),
            (std::vector<std::string>{"-vsync", "passthrough", "-force_key_frames", "expr:gte(t,n_forced*1)"}));
  EXPECT_EQ(args.back(), "rtp://127.0.0.1:9?pkt_size=1200");
}

// ---- sizes and destinations -------------------------------------------------

TEST(Capture, OutputSizeFitsTheScreen) {
  struct Case {
    Size request;
    std::optional<Size> screen;
    Size out;
  };
  const std::vector<Case> cases = {
      {{1920, 1080}, Size{2560, 1440}, {1920, 1080}}, {{1920, 1200}, Size{1920, 1080}, {1920, 1080}},
      {{1000, 1000}, Size{1920, 1080}, {1000, 562}},  {{100, 100}, std::nullopt, {320, 240}},
      {{1921, 1081}, std::nullopt, {1920, 1080}},     {{0, 0}, Size{1365, 767}, {1364, 766}},
      {{1, 1}, Size{1920, 1080}, {2, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::output_size(c.request, c.screen), c.out) << c.request.width;
}

TEST(Capture, DestinationsMustBeLocal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rtp://127.0.0.1:5004?pkt_size=1200", ""}, {"rtp://[::1]:5004", ""}, {"rtp://rtp://127.0.0.2:9", ""},
      {"rtp://192.168.1.5:5004", capture::kNotLocal}, {"rtp://[2001:db8::1]:5004", capture::kNotLocal},
      {"rtp://localhost:5004", capture::kBadDest},    {"rtp://127.0.0.1", capture::kBadDest},
      {"rtp://127.0.0.1:70000", capture::kBadDest},
  };
  for (const auto& [dest, error] : cases) {
    auto r = capture::parse_dest(dest);
    EXPECT_EQ(r ? std::string() : r.error(), error) << dest;
  }
}

// ---- relay ------------------------------------------------------------------

Bytes rtp_packet(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc, std::size_t size = 20) {
  Bytes p(size, 0xAB);
  p[0] = 0x80;
  p[1] = 0xE0;
  wire::put_be16(&p[2], seq);
  wire::put_be32(&p[4], ts);
  wire::put_be32(&p[8], ssrc);
  return p;
}

struct Header {
  std::uint16_t seq;
  std::uint32_t ts, ssrc;
  bool operator==(const Header&) const = default;
};
Header header(const Bytes& p) { return {wire::get_be16(&p[2]), wire::get_be32(&p[4]), wire::get_be32(&p[8])}; }

TEST(RelayStream, ContinuesAcrossNewSources) {
  capture::RelayStream s;
  const Time t0{std::chrono::seconds(100)};
  auto a = rtp_packet(65534, 0xFFFFFED7, 0x1111);
  ASSERT_TRUE(s.rewrite(a, t0));
  EXPECT_EQ(header(a), (Header{65534, 0xFFFFFED7, capture::kRelaySsrc}));  // the first stream keeps its numbers
  auto b = rtp_packet(65535, 0xFFFFFED8, 0x1111);
  ASSERT_TRUE(s.rewrite(b, t0));
  EXPECT_EQ(header(b), (Header{65535, 0xFFFFFED8, capture::kRelaySsrc}));  // 296 ticks below the wrap
  // A new ffmpeg 40 ms later: sequence 0, timestamp + 3600 ticks = 3304.
  auto c = rtp_packet(1234, 777777, 0x2222);
  ASSERT_TRUE(s.rewrite(c, t0 + 40ms));
  EXPECT_EQ(header(c), (Header{0, 3304, capture::kRelaySsrc}));
  auto d = rtp_packet(1235, 777777 + 3000, 0x2222);
  ASSERT_TRUE(s.rewrite(d, t0 + 50ms));
  EXPECT_EQ(header(d), (Header{1, 6304, capture::kRelaySsrc}));
  // Another at once: at least one tick.
  auto e = rtp_packet(9, 5, 0x3333);
  ASSERT_TRUE(s.rewrite(e, t0 + 50ms + 5us));
  EXPECT_EQ(header(e), (Header{2, 6305, capture::kRelaySsrc}));
  // Short or not version 2: left alone.
  Bytes short_one(10, 0x80);
  EXPECT_FALSE(s.rewrite(short_one, t0 + 60ms));
  auto v1 = rtp_packet(1, 1, 1);
  v1[0] = 0x40;
  EXPECT_FALSE(s.rewrite(v1, t0 + 60ms));
  EXPECT_EQ(v1, [] { auto p = rtp_packet(1, 1, 1); p[0] = 0x40; return p; }());
}

int udp_socket(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}
std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
void send_to(int fd, std::uint16_t port, const Bytes& p) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(p.size()));
}
std::optional<Bytes> receive(int fd) {
  Bytes b(2048);
  const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<std::size_t>(n));
  return b;
}

// Sends `p` to `port` from a socket of a forked process, which then exits.
void send_from_other_process(std::uint16_t port, const Bytes& p) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(Relay, TheOwnerOfASourcePortIsFound) {
  const int own = udp_socket();
  EXPECT_TRUE(capture::udp_port_owned_by(::getpid(), port_of(own)));
  EXPECT_FALSE(capture::udp_port_owned_by(1, port_of(own)));
  ::close(own);
  EXPECT_FALSE(capture::udp_port_owned_by(::getpid(), 9));
}

TEST(Relay, OnlyTheArmedSenderReachesTheClient) {
  const int client = udp_socket();
  sockaddr_storage dest{};
  auto* d = reinterpret_cast<sockaddr_in*>(&dest);
  d->sin_family = AF_INET;
  d->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  d->sin_port = htons(port_of(client));
  const int relay_fd = udp_socket();
  const std::uint16_t relay_port = port_of(relay_fd);
  auto relay = capture::Relay::start(quillory_base::proc::Fd(relay_fd), dest);
  EXPECT_EQ(relay->port(), relay_port);
  const int child = udp_socket(), intruder = udp_socket();
  send_to(child, relay_port, rtp_packet(1, 1, 0xAAAA));  // before any arm: nobody is heard
  EXPECT_FALSE(receive(client));

  // Armed for this process; another process's sender comes first and is not heard.
  relay->arm(::getpid());
  send_from_other_process(relay_port, rtp_packet(400, 4, 0xDDDD));
  send_to(child, relay_port, rtp_packet(10, 1000, 0xAAAA));
  auto got = receive(client);
  ASSERT_TRUE(got);
  EXPECT_EQ(header(*got), (Header{10, 1000, capture::kRelaySsrc}));
  send_to(child, relay_port, Bytes(10, 0x42));  // not RTP: unchanged
  got = receive(client);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(10, 0x42));
  send_to(intruder, relay_port, rtp_packet(500, 5, 0xBBBB));
  EXPECT_FALSE(receive(client));

  // A restart: the old child is gone, the next sender is heard and continues the stream.
  ::close(child);
  relay->arm(::getpid());
  const int next_child = udp_socket();
  send_to(next_child, relay_port, rtp_packet(7000, 90000, 0xCCCC));
  got = receive(client);
  ASSERT_TRUE(got);
  EXPECT_EQ(header(*got).seq, 11);
  EXPECT_EQ(header(*got).ssrc, capture::kRelaySsrc);
  send_to(intruder, relay_port, rtp_packet(501, 5, 0xBBBB));
  EXPECT_FALSE(receive(client));
  relay.reset();
  // The relay's socket is closed: its port is free again.
  EXPECT_TRUE(eventually([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(relay_port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }));
  ::close(next_child);
  ::close(intruder);
  ::close(client);
}

// ---- the capture ------------------------------------------------------------

class KmsCapture : public quillory_desktop_helper::testing::FakeKms {
 protected:
  // A wake counts, and brings the screen back when wake_shows_ says so.
  capture::Options options() {
    capture::Options o = FakeKms::options();
    o.wake = [this]() -> std::expected<void, std::string> {
      ++wakes_;
      if (wake_shows_) fake_.set("screen", "1280x720");
      return {};
    };
    return o;
  }
  // Receives RTP at the app's port until `pred` holds for the headers so far.
  template <class Pred>
  bool receive_until(int fd, std::vector<Header>& seen, Pred pred, int limit = 4000) {
    for (int i = 0; i < limit && !pred(seen); ++i) {
      auto p = receive(fd);
      if (p && p->size() >= 12) seen.push_back(header(*p));
    }
    return pred(seen);
  }
  int wakes_ = 0;
  bool wake_shows_ = false;  // a wake brings the screen (and its plane) back
};

TEST_F(KmsCapture, ADeviceDirectoryWithoutACardStartsNothing) {
  fs::remove(dir_.path() / "dri" / "card0");
  auto kms = capture::Kms::start(1280, 720, 30, 4000, "rtp://127.0.0.1:9", options());
  ASSERT_FALSE(kms);
  EXPECT_EQ(kms.error(), std::string(capture::kNoCard) + card());
  EXPECT_TRUE(capture::no_capture_device(kms.error()));
  EXPECT_EQ(probes(), 0);
  EXPECT_TRUE(fake_.capture_pids().empty());
}

TEST_F(KmsCapture, AGrabWithoutAPlaneWakesTheScreenOnceAndLooksAgain) {
  struct Case {
    const char* name;
    bool wake_shows;
    bool starts;
  };
  for (const auto& c : {Case{"the screen stays off", false, false}, Case{"the wake brings it back", true, true}}) {
    SCOPED_TRACE(c.name);
    fake_.set("screen", "planes");
    wake_shows_ = c.wake_shows;
    wakes_ = 0;
    const int before = probes();
    auto kms = capture::Kms::start(1280, 720, 30, 4000, "rtp://127.0.0.1:9", options());
    EXPECT_EQ(wakes_, 1);
    EXPECT_EQ(probes(), before + 2);
    EXPECT_EQ(kms.has_value(), c.starts);
    if (kms) {
      EXPECT_TRUE(eventually([&] { return fake_.capture_pids().size() == 1; }));
    } else {
      EXPECT_EQ(kms.error(), std::string(capture::kNoPlane) + card());
      EXPECT_TRUE(capture::no_capture_device(kms.error()));
      EXPECT_TRUE(fake_.capture_pids().empty());
    }
  }
  for (const char* other : {capture::kNoFfmpeg, capture::kBadDest, capture::kNotLocal, "Permission denied"})
    EXPECT_EQ(capture::no_capture_device(other), other == std::string_view(capture::kNoFfmpeg)) << other;
}

TEST_F(KmsCapture, AChildThatNeverGivesAPictureIsRestartedLessAndLessOften) {
  fake_.set("grab", "exit");
  auto kms = capture::Kms::start(640, 360, 30, 2000, "rtp://127.0.0.1:9", options());
  ASSERT_TRUE(kms) << kms.error();
  EXPECT_FALSE(kms->fault());  // the first child may still give one
  // The pause doubles from a second to a minute.
  const std::vector<int> want = {1, 3, 7, 15, 31, 63, 123, 183};
  std::vector<int> restarts;
  for (int t = 1; t <= want.back(); ++t) {
    ASSERT_TRUE(eventually([&] { return kms->child_pid() < 0; }, 10s)) << t;
    clock_.advance(1s);
    const auto gen = kms->build_gen();
    kms->keep_alive();
    if (kms->build_gen() != gen) restarts.push_back(t);
  }
  EXPECT_EQ(restarts, want);
  ASSERT_TRUE(kms->fault());
  EXPECT_FALSE(kms->gave_picture());
}

TEST_F(KmsCapture, TheFaultSaysWhetherTheGrabOrTheEncoderFailed) {
  struct Case {
    const char* grab;
    bool encoder;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"planes", false, "[kmsgrab @ 0x55] No usable planes found."},
      {"encoder", true, "[libx264 @ 0x56] Specified pixel format bgr0 is invalid or not supported"},
      {"exit", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grab);
    fake_.set("grab", c.grab);
    auto kms = capture::Kms::start(640, 360, 30, 2000, "rtp://127.0.0.1:9", options());
    ASSERT_TRUE(kms) << kms.error();
    ASSERT_TRUE(eventually([&] { return kms->child_pid() < 0; }, 10s));
    kms->keep_alive();  // sees the end, under the pause: no restart yet
    EXPECT_EQ(kms->build_gen(), 1u);
    ASSERT_TRUE(kms->fault());
    // The child's last lines may be read after its end was seen.
    EXPECT_TRUE(eventually([&] { return kms->fault()->encoder == c.encoder && kms->fault()->detail == c.detail; }))
        << kms->fault()->encoder << " " << kms->fault()->detail;
  }
  // A capture that has given a picture has no fault, whatever its children do later.
  fake_.clear("grab");
  auto kms = capture::Kms::start(640, 360, 30, 2000, "rtp://127.0.0.1:9", options());
  ASSERT_TRUE(kms) << kms.error();
  ASSERT_TRUE(eventually([&] { return kms->gave_picture(); }, 20s));
  ::kill(kms->child_pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return kms->child_pid() < 0; }));
  kms->keep_alive();
  EXPECT_FALSE(kms->fault());
}

TEST_F(KmsCapture, ARemoteDestinationIsRefused) {
  auto kms = capture::Kms::start(1920, 1080, 30, 4000, "rtp://192.168.1.5:5004", options());
  ASSERT_FALSE(kms);
  EXPECT_EQ(kms.error(), capture::kNotLocal);
  EXPECT_TRUE(fake_.capture_pids().empty());
}

TEST_F(KmsCapture, OneContinuousStreamAcrossRestarts) {
  const int app = udp_socket();
  auto kms = capture::Kms::start(1920, 1080, 5, 100, "rtp://127.0.0.1:" + std::to_string(port_of(app)) + "?x=1",
                                 options());
  ASSERT_TRUE(kms) << kms.error();
  EXPECT_EQ(kms->build_gen(), 1u);
  EXPECT_EQ(kms->plan().width, 1280u);  // fitted to the 1280x720 screen
  EXPECT_EQ(kms->plan().height, 720u);
  EXPECT_EQ(kms->plan().fps, 15u);
  EXPECT_EQ(kms->plan().bitrate_kbps, 500u);
  std::vector<Header> seen;
  ASSERT_TRUE(receive_until(app, seen, [](const auto& s) { return s.size() >= 20; }));

  // The child dies: nothing happens within a second of its start, then a restart.
  const int first = kms->child_pid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return kms->child_pid() < 0; }));
  kms->keep_alive();
  EXPECT_EQ(kms->build_gen(), 1u);
  clock_.advance(1s);
  kms->keep_alive();
  EXPECT_EQ(kms->build_gen(), 2u);
  const std::size_t before = seen.size();
  ASSERT_TRUE(receive_until(app, seen, [&](const auto& s) { return s.size() >= before + 20; }));
  std::set<std::uint32_t> ssrcs;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ssrcs.insert(seen[i].ssrc);
    if (i > 0) EXPECT_EQ(seen[i].seq, static_cast<std::uint16_t>(seen[i - 1].seq + 1)) << i;
  }
  EXPECT_EQ(ssrcs, std::set<std::uint32_t>{capture::kRelaySsrc});
  ::close(app);
}

TEST_F(KmsCapture, BitrateChangesOfATenthRestartAfterTwoSeconds) {
  auto kms = capture::Kms::start(640, 360, 30, 6000, "rtp://127.0.0.1:9", options());
  ASSERT_TRUE(kms) << kms.error();
  const int first = kms->child_pid();
  EXPECT_FALSE(kms->set_bitrate(8000));  // under 2 s after the start
  clock_.advance(2s);
  EXPECT_FALSE(kms->set_bitrate(6500));  // under a tenth
  EXPECT_EQ(kms->child_pid(), first);
  EXPECT_EQ(kms->plan().bitrate_kbps, 6000u);
  EXPECT_TRUE(kms->set_bitrate(8000));
  EXPECT_EQ(kms->plan().bitrate_kbps, 8000u);
  EXPECT_EQ(kms->build_gen(), 2u);
  EXPECT_NE(kms->child_pid(), first);
  EXPECT_FALSE(quillory_testing::process_alive(first));
  EXPECT_FALSE(kms->set_bitrate(80000));  // 50000 now, but the restart is too recent
  clock_.advance(2s);
  EXPECT_TRUE(kms->set_bitrate(80000));
  EXPECT_EQ(kms->plan().bitrate_kbps, 50000u);
}

TEST_F(KmsCapture, NoUsablePlanesWakesTheScreenAtMostEveryFiveSeconds) {
  auto kms = capture::Kms::start(640, 360, 30, 2000, "rtp://127.0.0.1:9", options());
  ASSERT_TRUE(kms) << kms.error();
  ASSERT_TRUE(eventually([&] { return kms->gave_picture(); }, 20s));
  // The screen blanks: the grab finds no plane any more and the child ends.
  fake_.set("grab", "planes");
  ::kill(kms->child_pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return kms->child_pid() < 0; }));
  clock_.advance(1s);
  kms->keep_alive();
  ASSERT_EQ(kms->build_gen(), 2u);
  // Each keep_alive a second apart restarts the child, which finds no plane
  // again: a capture that has given a picture is not paused.
  for (std::size_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(eventually([&] { return fake_.capture_pids().size() == i + 2; }));
    ASSERT_TRUE(eventually([&] { return kms->child_pid() < 0; }, 10s));
    ASSERT_TRUE(eventually([&] { return kms->screen_off(); }));
    clock_.advance(1s);
    kms->keep_alive();
    EXPECT_EQ(kms->build_gen(), i + 3);
  }
  EXPECT_EQ(wakes_, 2);  // at 1 s and 6 s
  fake_.clear("grab");
}

TEST_F(KmsCapture, DroppingItKillsTheChild) {
  auto kms = capture::Kms::start(640, 360, 30, 2000, "rtp://127.0.0.1:9", options());
  ASSERT_TRUE(kms) << kms.error();
  const int pid = kms->child_pid();
  ASSERT_GT(pid, 0);
  kms = std::unexpected(std::string("dropped"));
  EXPECT_FALSE(quillory_testing::process_alive(pid));
}

}  // namespace
