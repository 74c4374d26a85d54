// open() and the connection against Debian's Chromium (headless, through
// playwright-core), inside the test's network namespace. Skipped, with the
// reason, when Chromium or node is missing or Chromium cannot receive H.264.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/host/hosting/webrtc/webrtc.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/require.h"
#include "testing/temp_dir.h"
#include "testing/webrtc_browser.h"

namespace quillory::host::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHostIp = "10.77.0.1";

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  return quillory_testing::eventually(pred, limit, 5ms);
}

void add_address() { quillory_testing::add_namespace_address(kHostIp); }

std::optional<std::string> read(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return quillory_testing::slurp(p);
}

// With its addresses as IPs, and hidden behind multicast-DNS names (which the
// host strips; the browser is then found by its connectivity checks).
class WebrtcChromium : public ::testing::TestWithParam<bool> {};

TEST_P(WebrtcChromium, ChromiumDecodesTheVideoAndItsDataChannelReachesTheSession) {
  QUILLORY_REQUIRE(fs::exists("/usr/bin/chromium"), "no /usr/bin/chromium");
  QUILLORY_REQUIRE(fs::exists("/usr/bin/node"), "no node");
  add_address();
  quillory_testing::TempDir dir;
  const bool mdns = GetParam();
  auto child = quillory_testing::Child::spawn({"node", std::string(QUILLORY_SOURCE_DIR) + "/testing/webrtc_chromium.mjs",
                                               dir.path().string(), mdns ? "mdns" : "ips"});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "caps"); })) << "Chromium did not start";
  QUILLORY_REQUIRE(read(dir.path() / "caps")->find("video/H264") != std::string::npos,
                   "this Chromium cannot receive H.264");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "offer.sdp"); }));
  QUILLORY_REQUIRE(!mdns || read(dir.path() / "offer.sdp")->find(".local ") != std::string::npos,
                   "this Chromium gave no multicast-DNS candidates");

  rt::Runtime runtime;
  auto [tx, rx] = rt::Channel<Bytes>::bounded(256);
  auto opened = runtime.block_on(open({.sdp = *read(dir.path() / "offer.sdp"),
                                       .stun = {},
                                       .allowed = {},
                                       .inbound = tx,
                                       .executor = runtime.executor(),
                                       .clock = nullptr}));
  ASSERT_TRUE(opened) << opened.error();
  {
    std::ofstream(dir.path() / "answer.sdp.tmp") << opened->sdp;
    fs::rename(dir.path() / "answer.sdp.tmp", dir.path() / "answer.sdp");
  }
  auto peer = opened->peer;
  auto video = quillory_testing::RtpSource::h264([peer](std::vector<std::uint8_t> p) {
    if (peer->live()) peer->video_packet(PacketBytes(std::move(p)));
  });
  std::vector<std::string> inbound;
  auto got = [&](const std::string& text) {
    while (auto m = rx.try_recv()) inbound.emplace_back(m->begin(), m->end());
    return std::ranges::count(inbound, text);
  };
  ASSERT_TRUE(eventually([&] { return peer->live(); }));
  // The session's part: every key-frame ask (going live, Chromium's PLIs) gets one.
  long asks_met = 0;
  ASSERT_TRUE(eventually([&] {
    for (const long asks = got(std::string(kKeyFrameMessage)); asks_met < asks; ++asks_met) video->key_frame();
    auto n = read(dir.path() / "frames");
    return n && !n->empty() && std::stoi(*n) >= 30;
  }));
  EXPECT_GE(asks_met, 1);
  const std::string input = R"({"Input":{"KeyDown":30}})";
  std::ofstream(dir.path() / "send") << input << "\n";
  EXPECT_TRUE(eventually([&] { return got(input) == 1; }));
  video.reset();
  (void)child->stop();
}

INSTANTIATE_TEST_SUITE_P(Candidates, WebrtcChromium, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MulticastDnsNames" : "Addresses"; });

}  // namespace
}  // namespace quillory::host::webrtc
