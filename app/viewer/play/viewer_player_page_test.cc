// The in-page player of the real web UI in WebKitGTK, fed by the real web-canvas relay: the
// session window's page, served from the app's origin with the embedded bundle and a fake
// shell bridge, opens the relay with the play's token; the H.264 fixture sent as RTP to the
// relay's UDP port is decoded and drawn on the page's canvas.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app/viewer/play/player_page_test_support.h"
#include "app/viewer/play/viewer.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/desktop_suite.h"
#include "testing/files.h"
#include "testing/webview.h"

namespace quillory::play::viewer {
namespace {

using namespace std::chrono_literals;
using quillory_testing::spin_until;

using namespace page;

class PlayerPage : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void open(const std::string& script) { ASSERT_TRUE(view_.open(script)); }
  nlohmann::json js(const std::string& body) { return view_.js(body); }

  rt::Runtime runtime{{.worker_threads = 2}};
  PlayerView view_;
};

TEST_F(PlayerPage, TheSessionWindowDecodesTheRelayedStreamOnItsCanvas) {
  VideoRelay play(runtime.executor());
  auto video = play.start();
  ASSERT_TRUE(video) << video.error();
  open(bridge_script(video->ws_port, play.token));
  ASSERT_TRUE(spin_until([&] { return play.set.video.receiver_count() == 1; }, 20s)) << js("return document.body.innerHTML;").dump();

  const auto aus = access_units(split_annex_b(quillory_testing::slurp(QUILLORY_UI_DIR "/tests/fixtures/red-320x240.h264")));
  ASSERT_EQ(aus.size(), 30u);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), video->udp_port);
    std::uint16_t seq = 7;
    for (std::uint32_t frame = 0; !stop; ++frame) {
      for (const auto& p : packetize(aus[frame % aus.size()], seq, frame * 3000)) play.src.send_to(asio::buffer(p), to);
      std::this_thread::sleep_for(33ms);
    }
  });
  const std::string state = R"(
    const v = document.querySelector('[data-session-view]');
    return { video: v?.dataset.hasVideo ?? null, error: v?.dataset.videoError ?? null };
  )";
  const bool shown = spin_until(
      [&] {
        const auto s = js(state);
        return s.value("video", nlohmann::json()) == "true";
      },
      20s);
  const auto s = js(state);
  auto pixel = js(R"(
    const c = document.querySelector('canvas[data-video]');
    return [c.width, c.height, ...c.getContext('2d').getImageData(160, 120, 1, 1).data];
  )");
  stop = true;
  sender.join();
  ASSERT_TRUE(shown) << s.dump();
  ASSERT_EQ(s["video"], "true") << s.dump();
  ASSERT_TRUE(pixel.is_array()) << pixel.dump();
  EXPECT_EQ(pixel[0], 320);
  EXPECT_EQ(pixel[1], 240);
  EXPECT_GT(pixel[2].get<int>(), 200) << pixel.dump();
  EXPECT_LT(pixel[3].get<int>(), 60) << pixel.dump();
  EXPECT_LT(pixel[4].get<int>(), 60) << pixel.dump();
  // the page said that it shows the first frame
  auto ready = js(R"(return window.__fake.calls.filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'play-ready').map((c) => c.args.payload);)");
  EXPECT_EQ(ready, nlohmann::json::array({1})) << ready.dump();
}

}  // namespace
}  // namespace quillory::play::viewer
