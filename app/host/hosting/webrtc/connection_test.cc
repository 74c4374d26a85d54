// open() and the connection against a browser stand-in on webrtcbin, inside
// the test's network namespace: a veth pair gives both ends an address
// that is not loopback (ICE skips loopback), and a STUN double listens on it
// as the relay would.

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <thread>

#include "app/host/hosting/webrtc/webrtc.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/stun_double.h"
#include "testing/webrtc_browser.h"

namespace quillory::host::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHostIp = "10.77.0.1";
constexpr const char* kPublicIp = "203.0.113.7";

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 20s, 2ms); }

void add_address() { quillory_testing::add_namespace_address(kHostIp); }

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

class WebrtcConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    add_address();
    capture->take();
  }

  std::expected<Opened, std::string> open_offer(const std::string& sdp, std::vector<std::string> stun) {
    return runtime.block_on(open({.sdp = sdp,
                                  .stun = std::move(stun),
                                  .allowed = {asio::ip::make_address(kHostIp)},
                                  .inbound = inbound_tx,
                                  .executor = runtime.executor(),
                                  .clock = &clock}));
  }
  // The inbound messages so far.
  std::vector<std::string> inbound() {
    while (auto m = inbound_rx.try_recv()) got.push_back(text_of(*m));
    return got;
  }
  int count(const std::string& text) {
    int n = 0;
    for (const auto& m : inbound()) n += m == text ? 1 : 0;
    return n;
  }

  rt::Runtime runtime;
  rt::Clock& clock = rt::system_clock();
  std::pair<rt::Sender<Bytes>, rt::Receiver<Bytes>> inbound_pair = rt::Channel<Bytes>::bounded(256);
  rt::Sender<Bytes>& inbound_tx = inbound_pair.first;
  rt::Receiver<Bytes>& inbound_rx = inbound_pair.second;
  std::vector<std::string> got;
  std::shared_ptr<quillory_testing::LogCapture> capture = quillory_testing::capture_logs("quillory_app::host::webrtc");
  struct Logs {
    quillory_testing::LogCapture* c;
    bool contains(std::string_view text) const {
      for (const auto& l : c->lines())
        if (l.find(text) != std::string::npos) return true;
      return false;
    }
  } logs{capture.get()};
};

TEST_F(WebrtcConnection, ABrowserGetsVideoAndItsDataChannelAndKeyFrameRequestsComeBack) {
  auto stun = quillory_testing::StunDouble::start(kHostIp, kPublicIp, 3478);
  ASSERT_TRUE(stun) << stun.error();
  auto browser = quillory_testing::WebrtcBrowser::create();
  ASSERT_TRUE(browser) << browser.error();
  auto opened = open_offer((*browser)->offer(), {"stun:10.77.0.1:3478", "stun:10.77.0.9:3478"});
  ASSERT_TRUE(opened) << opened.error();
  const std::string& sdp = opened->sdp;
  EXPECT_NE(sdp.find(std::string(" ") + kHostIp + " "), std::string::npos) << sdp;
  EXPECT_NE(sdp.find(std::string(" ") + kPublicIp + " "), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("typ srflx"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find(" tcp "), std::string::npos) << sdp;
  EXPECT_GE((*stun)->requests(), 1);
  ASSERT_TRUE((*browser)->answer(sdp)) << sdp;

  auto peer = opened->peer;
  auto video = quillory_testing::RtpSource::h264([peer](std::vector<std::uint8_t> p) {
    if (peer->live()) peer->video_packet(PacketBytes(std::move(p)));
  });
  auto audio = quillory_testing::RtpSource::opus([peer](std::vector<std::uint8_t> p) {
    PacketRef ref(p);
    if (peer->live()) peer->audio_packet(ref);
  });
  quillory_testing::RtpSource& source = *video;
  ASSERT_TRUE(eventually([&] { return peer->live(); }));
  // Going live asks for a key frame on the new path.
  EXPECT_TRUE(eventually([&] { return count(std::string(kKeyFrameMessage)) == 1; }));
  // What the session's key-frame hook does for each ask (going live, and the
  // browser's own when the first key frame came before its keys were set).
  int asks_met = 0;
  ASSERT_TRUE(eventually([&] {
    for (const int asks = count(std::string(kKeyFrameMessage)); asks_met < asks; ++asks_met) source.key_frame();
    return (*browser)->frames() >= 30;
  })) << "packets " << (*browser)->video_packets() << ", asks " << asks_met << ", browser connected "
     << (*browser)->connected() << "\n" << [&] {
       std::string all;
       for (const auto& l : capture->lines()) all += l + "\n";
       return all;
     }();
  EXPECT_TRUE(eventually([&] { return (*browser)->audio_packets() >= 10; }));

  ASSERT_TRUE(eventually([&] { return (*browser)->channel_open(); }));
  const std::string input = R"({"Input":{"MouseMove":{"x":1,"y":2}}})";
  ASSERT_TRUE((*browser)->send_text(input));
  EXPECT_TRUE(eventually([&] { return count(input) == 1; }));

  const int keys = (*browser)->key_frames();
  const int asked = count(std::string(kKeyFrameMessage));
  (*browser)->request_key_frame();  // decoding runs: the stand-in asks for nothing by itself
  ASSERT_TRUE(eventually([&] { return count(std::string(kKeyFrameMessage)) == asked + 1; }));
  source.key_frame();  // what the session's key-frame hook does
  EXPECT_TRUE(eventually([&] { return (*browser)->key_frames() > keys; }));
  EXPECT_TRUE(logs.contains("webrtc: answered a browser offer"));

  // Dropping the Peer ends the connection: the path goes down, with one more key-frame ask.
  video.reset();
  audio.reset();
  opened->peer.reset();
  peer.reset();
  EXPECT_TRUE(eventually([&] { return logs.contains("webrtc: the direct path changed (live: false)"); }));
}

TEST_F(WebrtcConnection, WithoutAnAllowedStunServerTheAnswerHasTheHostCandidateOnly) {
  auto browser = quillory_testing::WebrtcBrowser::create();
  ASSERT_TRUE(browser) << browser.error();
  auto opened = open_offer((*browser)->offer(), {"stun:stun.example:3478"});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->sdp.find("typ srflx"), std::string::npos);
  EXPECT_NE(opened->sdp.find(std::string(" ") + kHostIp + " "), std::string::npos);
  EXPECT_TRUE(logs.contains("webrtc: no allowed STUN server in the offer — host candidate only"));
}

TEST_F(WebrtcConnection, APublicAddressEqualToTheHostsAddsNoServerReflexiveCandidate) {
  auto stun = quillory_testing::StunDouble::start(kHostIp, kHostIp, 3478);  // no NAT in between
  ASSERT_TRUE(stun) << stun.error();
  auto browser = quillory_testing::WebrtcBrowser::create();
  ASSERT_TRUE(browser) << browser.error();
  auto opened = open_offer((*browser)->offer(), {"stun:10.77.0.1:3478"});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_GE((*stun)->requests(), 1);
  EXPECT_EQ(opened->sdp.find("typ srflx"), std::string::npos) << opened->sdp;
  EXPECT_NE(opened->sdp.find(std::string(" ") + kHostIp + " "), std::string::npos);
}

TEST_F(WebrtcConnection, AnOfferWithOnlyMulticastDnsCandidatesIsStillAnswered) {
  auto browser = quillory_testing::WebrtcBrowser::create();
  ASSERT_TRUE(browser) << browser.error();
  std::string offer = (*browser)->offer();
  // Its candidates become multicast-DNS names, as a browser hides its addresses.
  std::string masked;
  std::size_t at = 0;
  while (at < offer.size()) {
    std::size_t nl = offer.find("\r\n", at);
    std::string line = offer.substr(at, nl - at);
    at = nl + 2;
    if (line.rfind("a=candidate:", 0) == 0) {
      std::istringstream w(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(w), {}};
      f[4] = "0a1b2c3d-aaaa.local";
      line.clear();
      for (const auto& x : f) line += (line.empty() ? "" : " ") + x;
    }
    masked += line + "\r\n";
  }
  auto opened = open_offer(masked, {});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_NE(opened->sdp.find("a=candidate:"), std::string::npos);
}

TEST_F(WebrtcConnection, FailuresAreAnsweredWithTheirReason) {
  auto bad = open_offer("hello", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("bad offer: ", 0), 0u) << bad.error();
}

TEST_F(WebrtcConnection, ABrowserThatNeverConnectsIsGivenUpAfterFifteenSeconds) {
  rt::ManualClock manual;
  auto browser = quillory_testing::WebrtcBrowser::create();
  ASSERT_TRUE(browser) << browser.error();
  auto opened = runtime.block_on(open({.sdp = (*browser)->offer(),
                                       .stun = {},
                                       .allowed = {},
                                       .inbound = inbound_tx,
                                       .executor = runtime.executor(),
                                       .clock = &manual}));
  ASSERT_TRUE(opened) << opened.error();
  // The answer never reaches the browser.
  ASSERT_TRUE(manual.wait_for_timers(1));
  manual.advance(kConnectLimit - 1ms);
  EXPECT_FALSE(logs.contains("webrtc: the browser did not connect"));
  manual.advance(2ms);
  EXPECT_TRUE(eventually([&] { return logs.contains("webrtc: the browser did not connect"); }));
  EXPECT_FALSE(opened->peer->live());
  EXPECT_EQ(count(std::string(kKeyFrameMessage)), 0);  // never live: no key frame asked for
}

}  // namespace
}  // namespace quillory::host::webrtc
