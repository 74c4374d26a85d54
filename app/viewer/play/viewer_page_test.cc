// The web-canvas relay with a real page: a WebKitGTK view under a private X
// server, served from the app's origin the way the app serves its UI, opens
// the relay's WebSocket with the play's token and receives the datagrams.
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app/shell/gtk/assets.h"
#include "app/viewer/play/player_page_test_support.h"
#include "app/viewer/play/viewer.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/desktop_suite.h"
#include "testing/temp_dir.h"
#include "testing/webview.h"

namespace quillory::play::viewer {
namespace {

namespace assets = shell::assets;
using namespace std::chrono_literals;
using quillory_testing::spin_until;

// The connect-src rule of the app's own bundle.
constexpr const char kPolicy[] = "default-src 'self'; connect-src 'self' ws://127.0.0.1:*; object-src 'none'";
constexpr const char kPage[] = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>relay</body></html>";

// Opens a socket to the relay; the promise settles "open", or "refused" when
// the socket closes first. Messages are kept as arrays of bytes.
constexpr const char kOpen[] = R"js(
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  window.__got = window.__got || {};
  window.__got[url] = [];
  ws.onmessage = (e) => window.__got[url].push(Array.from(new Uint8Array(e.data)));
  return await new Promise((resolve) => {
    ws.onopen = () => resolve('open');
    ws.onclose = () => resolve('refused');
  });
)js";

class RelayPage : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    std::string packed(BrotliEncoderMaxCompressedSize(sizeof kPage) + 16, '\0');
    size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      sizeof kPage - 1, reinterpret_cast<const uint8_t*>(kPage), &size,
                                      reinterpret_cast<uint8_t*>(packed.data())));
    packed.resize(size);
    packed_ = std::move(packed);
    assets::Bundle bundle;
    bundle.content_security_policy = kPolicy;
    bundle.files.push_back(
        {"/index.html",
         std::span(reinterpret_cast<const std::uint8_t*>(packed_.data()), packed_.size()), sizeof kPage - 1});
    const std::string data = (dir_.path() / "data").string(), cache = (dir_.path() / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    ASSERT_TRUE(assets::register_scheme(context_, std::make_shared<assets::AssetServer>(std::move(bundle))));

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    bool finished = false;
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                     }),
                     &finished);
    webkit_web_view_load_uri(view_, std::string(assets::kStartUrl).c_str());
    ASSERT_TRUE(spin_until([&] { return finished; }));
  }

  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
  }

  nlohmann::json js(const std::string& body) { return quillory_testing::page_json(view_, body); }
  nlohmann::json open(const std::string& url) { return js("const url = " + nlohmann::json(url).dump() + ";" + kOpen); }

  rt::Runtime runtime{{.worker_threads = 2}};
  quillory_testing::TempDir dir_;
  std::string packed_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(RelayPage, ThePageOfTheAppConnectsWithTheTokenAndGetsEveryDatagram) {
  ASSERT_EQ(js("return location.origin;"), std::string(assets::kOrigin));
  page::VideoRelay play(runtime.executor());
  auto video = play.start();
  ASSERT_TRUE(video) << video.error();
  const std::string base = "ws://127.0.0.1:" + std::to_string(video->ws_port) + "/";

  EXPECT_EQ(open(base + new_token()), "refused");
  EXPECT_EQ(open(base), "refused");
  const std::string url = base + play.token;
  ASSERT_EQ(open(url), "open");
  ASSERT_EQ(play.set.video.receiver_count(), 1u);  // the refused ones left nothing behind

  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), video->udp_port);
  std::vector<std::uint8_t> big(1200);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  play.src.send_to(asio::buffer(big), to);
  play.src.send_to(asio::buffer(big.data(), 0), to);

  const std::string got = "window.__got[" + nlohmann::json(url).dump() + "]";
  ASSERT_TRUE(spin_until([&] { return js("return " + got + ".length;") == 2; }, 20s));
  EXPECT_EQ(js("return " + got + "[0];"), nlohmann::json(big));
  EXPECT_EQ(js("return " + got + "[1];"), nlohmann::json::array());
}

}  // namespace
}  // namespace quillory::play::viewer
