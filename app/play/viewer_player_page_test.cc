// The in-page player of the real web UI in WebKitGTK, fed by the real web-canvas relay: the
// session window's page, served from the app's origin with the embedded bundle and a fake
// shell bridge, opens the relay with the play's token; the H.264 fixture sent as RTP to the
// relay's UDP port is decoded and drawn on the page's canvas.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app/play/viewer.h"
#include "app/shell/assets.h"
#include "base/rt/runtime.h"
#include "testing/desktop_suite.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/webview.h"

namespace quillory::play::viewer {
namespace {

namespace asio = boost::asio;
namespace assets = shell::assets;
namespace rt = quillory_base::rt;
using namespace std::chrono_literals;
using quillory_testing::spin_until;

using Nal = std::vector<std::uint8_t>;

// The NAL units of an Annex B stream.
std::vector<Nal> split_annex_b(const std::string& bytes) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<Nal> nals;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : bytes.size();
    while (end > starts[k] && bytes[end - 1] == 0) --end;
    nals.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                      bytes.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return nals;
}

// Access units of the fixture: one slice per picture, parameter sets before the first.
std::vector<std::vector<Nal>> access_units(const std::vector<Nal>& nals) {
  std::vector<std::vector<Nal>> aus(1);
  for (const Nal& n : nals) {
    aus.back().push_back(n);
    const int type = n[0] & 0x1f;
    if (type == 1 || type == 5) aus.emplace_back();
  }
  if (aus.back().empty()) aus.pop_back();
  return aus;
}

// One RTP packet per NAL unit (every NAL unit of the fixture fits), the marker on the last.
std::vector<Nal> packetize(const std::vector<Nal>& au, std::uint16_t& seq, std::uint32_t ts) {
  std::vector<Nal> out;
  for (std::size_t i = 0; i < au.size(); ++i) {
    Nal p(12);
    p[0] = 0x80;
    p[1] = static_cast<std::uint8_t>((i + 1 == au.size() ? 0x80 : 0) | 96);
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int b = 0; b < 4; ++b) p[4 + b] = static_cast<std::uint8_t>(ts >> (24 - 8 * b));
    for (int b = 0; b < 4; ++b) p[8 + b] = static_cast<std::uint8_t>(0x5eed >> (24 - 8 * b));
    p.insert(p.end(), au[i].begin(), au[i].end());
    out.push_back(std::move(p));
    ++seq;
  }
  return out;
}

// The user script: the fake shell bridge of the browser tests, answering the session window's
// payload with the relay's port and the play's token.
std::string bridge_script(std::uint16_t port, const std::string& token) {
  std::string source = quillory_testing::slurp(QUILLORY_UI_DIR "/tests/fake-bridge.js");
  const auto at = source.find("export function");
  if (at != std::string::npos) source.erase(at, 7);
  const nlohmann::json config = {
      {"answers",
       {{"local_caps", {{"ok", {{"platform", "linux"}, {"encoders", nlohmann::json::array()}, {"decoders", nlohmann::json::array()}}}}},
        {"detached_session",
         {{"ok",
           {{"session",
             {{"target", {{"id", "123 456 789"}, {"name", "Office PC"}}},
              {"mode", "remote"},
              {"wsPort", port},
              {"wsToken", token},
              {"native", false},
              {"embedded", false}}}}}}}}}};
  return source + "\ninstallFakeBridge(" + config.dump() + ");\n";
}

class PlayerPage : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void open(const std::string& script) {
    const std::string data = (dir_.path() / "data").string(), cache = (dir_.path() / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    ASSERT_TRUE(assets::register_scheme(context_, std::make_shared<assets::AssetServer>(assets::Bundle::embedded())));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_media(settings, TRUE);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, (std::string(assets::kStartUrl) + "?session=1").c_str());
  }

  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
  }

  nlohmann::json js(const std::string& body) { return quillory_testing::page_json(view_, body); }

  rt::Runtime runtime{{.worker_threads = 2}};
  quillory_testing::TempDir dir_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(PlayerPage, TheSessionWindowDecodesTheRelayedStreamOnItsCanvas) {
  Viewer set(runtime.executor());
  const std::string token = new_token();
  auto video = relay(set.tasks, token);
  ASSERT_TRUE(video) << video.error();
  set.video = video->sender;
  open(bridge_script(video->ws_port, token));
  ASSERT_TRUE(spin_until([&] { return set.video.receiver_count() == 1; }, 20s)) << js("return document.body.innerHTML;").dump();

  const auto aus = access_units(split_annex_b(quillory_testing::slurp(QUILLORY_UI_DIR "/tests/fixtures/red-320x240.h264")));
  ASSERT_EQ(aus.size(), 30u);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    asio::io_context io;
    asio::ip::udp::socket src(io, asio::ip::udp::v4());
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), video->udp_port);
    std::uint16_t seq = 7;
    for (std::uint32_t frame = 0; !stop; ++frame) {
      for (const auto& p : packetize(aus[frame % aus.size()], seq, frame * 3000)) src.send_to(asio::buffer(p), to);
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
