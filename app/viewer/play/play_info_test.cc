#include "app/viewer/play/play_info.h"
#include "base/short_names.h"

#include <gtest/gtest.h>

namespace quillory::play {
namespace {

TEST(PlayInfo, WritesItsKeysInOrderWithTheTokenBesideThePorts) {
  PlayInfo info{.id = 3,
                .transport = "relay",
                .ws_port = 41000,
                .audio_ws_port = 0,
                .ws_token = "AAECAwQFBgcICQoLDA0ODw",
                .native = true,
                .host_codecs = {"h264"},
                .host_encoders = {"software"},
                .host_displays = {{.idx = 0, .name = "a", .width = 1920, .height = 1080, .primary = true}},
                .host_features = {"mos"},
                .client_codecs = {"h264", "h265"}};
  const std::string text = json::write(info);
  EXPECT_EQ(text,
            R"({"id":3,"transport":"relay","ws_port":41000,"audio_ws_port":0,"ws_token":"AAECAwQFBgcICQoLDA0ODw",)"
            R"("local":false,"native":true,"embedded":false,"mac_layer":false,"host_codecs":["h264"],)"
            R"("host_encoders":["software"],"host_displays":[{"idx":0,"name":"a","width":1920,"height":1080,)"
            R"("primary":true,"modes":[],"virtual_screen":false}],"host_features":["mos"],)"
            R"("client_codecs":["h264","h265"]})");
  EXPECT_EQ(json::read<PlayInfo>(text), info);
}

TEST(PlayInfo, NamesItsNativePlayerLastAndOnlyWhenOnePlays) {
  for (const std::string player : {"quillory-render", "mpv"}) {
    const PlayInfo info{.id = 1, .transport = "direct", .native = true, .player = player};
    const std::string text = json::write(info);
    EXPECT_TRUE(text.ends_with(R"("client_codecs":[],"player":")" + player + "\"}")) << text;
    EXPECT_EQ(json::read<PlayInfo>(text), info);
  }
  const PlayInfo page{.id = 1, .transport = "relay"};
  EXPECT_EQ(json::write(page).find("player"), std::string::npos);
}

}  // namespace
}  // namespace quillory::play
