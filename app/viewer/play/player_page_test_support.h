#pragma once

// The in-page player of the real web UI in an in-process WebKitGTK view, for the tests and the
// benchmark that feed it through the real web-canvas relay: the committed H.264 fixture split into
// access units and RTP packets, the fake shell bridge answering the session window's payload, and
// the view that loads the session window's page from the embedded bundle.
//
//   VideoRelay play(runtime.executor());
//   auto relay = play.start();
//   PlayerView view;
//   view.open(bridge_script(relay->ws_port, play.token));
//   const auto aus = access_units(split_annex_b(slurp(QUILLORY_UI_DIR "/tests/fixtures/red-320x240.h264")));
//   for (const auto& p : packetize(aus[0], seq, 0)) socket.send_to(asio::buffer(p), to);
//   auto shown = view.js("return document.querySelector('[data-session-view]').dataset.hasVideo;");
//
// Needs QUILLORY_UI_DIR, GTK initialised and this process on the test's X server. Thread: the GTK
// main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "app/shell/gtk/assets.h"
#include "app/viewer/play/viewer.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/webview.h"

namespace quillory::play::viewer::page {

namespace assets = shell::assets;

using Nal = std::vector<std::uint8_t>;

// A play's video relay as a play makes one: the play's sender, bound on
// loopback before the relay that hears it alone, and the relay's channel as
// the set's video.
//
//   VideoRelay play(runtime.executor());
//   auto video = play.start();     // its ports
//   play.src.send_to(asio::buffer(p), asio::ip::udp::endpoint(loopback, video->udp_port));
struct VideoRelay {
  explicit VideoRelay(boost::asio::any_io_executor ex) : set(std::move(ex)) {}

  // The relay's ports; the text of the socket error when it cannot be made.
  std::expected<Relay, std::string> start() {
    auto video = relay(set.tasks, token, src.local_endpoint().port());
    if (video) set.video = video->sender;
    return video;
  }

  Viewer set;
  const std::string token = new_token();
  boost::asio::io_context io;
  boost::asio::ip::udp::socket src{io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
};

// The NAL units of an Annex B stream.
inline std::vector<Nal> split_annex_b(const std::string& bytes) {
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
inline std::vector<std::vector<Nal>> access_units(const std::vector<Nal>& nals) {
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
inline std::vector<Nal> packetize(const std::vector<Nal>& au, std::uint16_t& seq, std::uint32_t ts) {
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
inline std::string bridge_script(std::uint16_t port, const std::string& token) {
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

// The session window's page in a window of its own, with `script` run before the page's own.
class PlayerView {
 public:
  PlayerView() = default;
  PlayerView(const PlayerView&) = delete;
  PlayerView& operator=(const PlayerView&) = delete;
  ~PlayerView() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
  }

  // False when the app's scheme could not be registered.
  bool open(const std::string& script) {
    const std::string data = (dir_.path() / "data").string(), cache = (dir_.path() / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    if (!assets::register_scheme(context_, std::make_shared<assets::AssetServer>(assets::Bundle::embedded()))) return false;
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
    return true;
  }

  nlohmann::json js(const std::string& body) { return quillory_testing::page_json(view_, body); }

 private:
  quillory_testing::TempDir dir_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

}  // namespace quillory::play::viewer::page
