#pragma once

// The answer of `start_remote_play` to the web UI: the play's id, how it is
// connected, where the page finds the play's media relays and what the two
// ends can do.
//
//   PlayInfo info{.id = play_id, .transport = "direct", .ws_port = video.ws_port,
//                 .audio_ws_port = audio.ws_port, .ws_token = token, …};
//   json::write(info)   // {"id":0,"transport":"direct","ws_port":41234,…}
//
// The page opens ws://127.0.0.1:<ws_port>/<ws_token> (and the same token on
// audio_ws_port); the relays refuse any other path. Keys are written in
// declaration order. Plain value; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"
#include "core/service/wire.h"

namespace quillory::play {

struct PlayInfo {
  std::uint64_t id = 0;
  std::string transport;            // "relay" or "direct"
  std::uint16_t ws_port = 0;        // the video relay's WebSocket port
  std::uint16_t audio_ws_port = 0;  // the audio relay's, 0 when the audio plays natively
  std::string ws_token;             // the path of both relays, after "/"
  bool local = false;               // the host is this machine
  bool native = false;              // a native player shows the video
  bool embedded = false;            // the in-process surface shows it
  bool mac_layer = false;           // always false here
  std::vector<std::string> host_codecs;  // the codec plan's negotiated list
  std::vector<std::string> host_encoders;
  std::vector<quillory_core::service::wire::DisplayInfo> host_displays;
  std::vector<std::string> host_features;
  std::vector<std::string> client_codecs;
  // Which native player shows the video: "quillory-render", "mpv" or "surface"; empty (and
  // left out) when the page plays it.
  std::string player;
  bool operator==(const PlayInfo&) const = default;
};
constexpr auto json_shape(quillory_base::json::Tag<PlayInfo>) {
  using P = PlayInfo;
  return json::record("PlayInfo", json::req("id", &P::id), json::req("transport", &P::transport),
                      json::req("ws_port", &P::ws_port), json::req("audio_ws_port", &P::audio_ws_port),
                      json::req("ws_token", &P::ws_token), json::req("local", &P::local),
                      json::req("native", &P::native), json::req("embedded", &P::embedded),
                      json::req("mac_layer", &P::mac_layer), json::req("host_codecs", &P::host_codecs),
                      json::req("host_encoders", &P::host_encoders), json::req("host_displays", &P::host_displays),
                      json::req("host_features", &P::host_features), json::req("client_codecs", &P::client_codecs),
                      json::def("player", &P::player).skip_if_default());
}

}  // namespace quillory::play
