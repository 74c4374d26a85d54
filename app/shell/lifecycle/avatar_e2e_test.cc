// Two whole apps exchange their users' pictures: each has a ".face" in its
// home; the viewer's play start offers its avatar once and the host shows it
// as the viewer's ("peer-avatar" and the connections list), and the host's
// first stream sends the host's own, which the viewer shows for the play.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/shared/avatar/avatar.h"
#include "app/shell/lifecycle/two_apps_test_support.h"

namespace {

using quillory_testing::wait_for;
namespace avatar = quillory::avatar;

class AvatarEndToEnd : public quillory_testing::TwoApps {
 protected:
  // A picture of one colour as the ".face" of app `name`; the data URL its
  // avatar then has.
  std::string face(const std::string& name, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    avatar::Image img{.width = 64, .height = 48, .rgba = {}};
    for (int i = 0; i < 64 * 48; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, 0xFF});
    const auto png = *avatar::encode_png(img);
    const auto home = tmp_.path() / name / "home";
    std::filesystem::create_directories(home);
    std::ofstream(home / ".face", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return avatar::data_url(*avatar::encode_avatar(img));
  }
};

TEST_F(AvatarEndToEnd, EachPlayStartSendsTheViewersPictureAndTheHostsFirstStreamItsOwn) {
  const std::string viewer_picture = face("viewer", 220, 40, 40);
  const std::string host_picture = face("host", 40, 40, 220);
  ASSERT_NO_FATAL_FAILURE(start_in_page_pair());
  const auto record = quillory_testing::record_events("peer-avatar", "__avatars", 900101);
  ASSERT_EQ(host_->script("main", record).value("ok", nlohmann::json()), true);
  ASSERT_EQ(viewer_->script("main", record).value("ok", nlohmann::json()), true);
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));

  // The host's picture reaches the viewer for its play.
  auto at_viewer = wait_for(*viewer_, "main", "return window.__avatars.length ? window.__avatars : null;");
  ASSERT_TRUE(at_viewer.contains("ok")) << at_viewer.dump() << logs();
  EXPECT_EQ(at_viewer["ok"][0]["dataUrl"], host_picture);
  EXPECT_TRUE(at_viewer["ok"][0]["peer"].get<std::string>().find_first_not_of("0123456789") ==
              std::string::npos)
      << at_viewer.dump();

  // The viewer's reaches the host, once, and stays with the connection.
  auto at_host = wait_for(*host_, "main", "return window.__avatars.length ? window.__avatars : null;");
  ASSERT_TRUE(at_host.contains("ok")) << at_host.dump() << logs();
  ASSERT_EQ(at_host["ok"].size(), 1u) << at_host.dump();
  EXPECT_EQ(at_host["ok"][0]["dataUrl"], viewer_picture);
  auto rows = wait_for(*host_, "main", R"(
    const r = JSON.parse(await window.webkit.messageHandlers.quillory.postMessage(
        JSON.stringify({ cmd: 'list_connections', args: {} })));
    return r.ok && r.ok.length ? r.ok : null;
  )");
  ASSERT_TRUE(rows.contains("ok")) << rows.dump();
  EXPECT_EQ(rows["ok"][0]["avatar"], viewer_picture);
  EXPECT_EQ(rows["ok"][0]["peer"], at_host["ok"][0]["peer"]);

  // Its own picture for the side bar, through the command.
  auto own = host_->script("main", R"(
    return JSON.parse(await window.webkit.messageHandlers.quillory.postMessage(
        JSON.stringify({ cmd: 'self_avatar', args: {} })));
  )");
  EXPECT_EQ(own.value("ok", nlohmann::json()), nlohmann::json({{"ok", host_picture}})) << own.dump();
}

}  // namespace
