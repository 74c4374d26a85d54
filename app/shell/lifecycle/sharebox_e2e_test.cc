// Two whole apps share files: the host puts a file of its user's into the
// box of the viewer's session, the viewer's page sees it offered
// ("share-box") and fetches it, and the file lands whole in the viewer's
// received-files folder; a file the viewer sends back goes in the
// acknowledged mode, its progress reaching the viewer's page, and lands whole
// in the host's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/files.h"

namespace {

using quillory_testing::wait_for;
using namespace std::chrono_literals;

class ShareBoxEndToEnd : public quillory_testing::TwoApps {};

TEST_F(ShareBoxEndToEnd, AnItemTheHostOffersIsFetchedIntoTheViewersFolderAndAFileSentBackIsAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(start_in_page_pair());
  ASSERT_EQ(viewer_->script("main", quillory_testing::record_events("share-box", "__boxes", 900102))
                .value("ok", nlohmann::json()),
            true);
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));

  // The host's session, and a file of its user's in the box.
  std::uint64_t sid = 0;
  ASSERT_NO_FATAL_FAILURE(incoming_sid(sid));
  const std::string content(70'000, 'q');  // several chunks
  const auto offered = home("host") / "minutes.txt";
  quillory_testing::put_file(offered, content);
  auto added = host_box_add(sid, offered);
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  ASSERT_TRUE(added["ok"].contains("ok")) << added.dump();
  EXPECT_EQ(added["ok"]["ok"]["box"]["mine"].size(), 1u) << added.dump();

  // The viewer sees it offered for its play and fetches it.
  auto box = wait_for(*viewer_, "main",
                      "const b = window.__boxes.find((v) => !v.host && v.theirs.length); return b ?? null;");
  ASSERT_TRUE(box.contains("ok") && box["ok"].is_object())
      << viewer_->script("main", "return window.__boxes;").dump() << logs();
  EXPECT_EQ(box["ok"]["theirs"][0]["name"], "minutes.txt") << box.dump();
  EXPECT_EQ(box["ok"]["theirs"][0]["size"], content.size());
  const std::uint64_t play = box["ok"]["id"];
  const std::uint32_t item = box["ok"]["theirs"][0]["id"];
  auto got = viewer_->script("main",
                             "return JSON.parse(await window.webkit.messageHandlers.quillory.postMessage("
                             "JSON.stringify({ cmd: 'box_get', args: { host: false, id: " +
                                 std::to_string(play) + ", item: " + std::to_string(item) + " } })));");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"], nlohmann::json({{"ok", nullptr}})) << got.dump();

  const auto received = home("viewer") / "Quillory Received" / "minutes.txt";
  ASSERT_TRUE(quillory_testing::grows_to(received, content.size())) << logs();
  EXPECT_EQ(quillory_testing::slurp(received), content);

  // The other way: the host's acknowledgements reach the viewer's transfer.
  const std::string reply(90'000, 'r');
  quillory_testing::put_file(home("viewer") / "reply.txt", reply);
  ASSERT_EQ(viewer_->script("main", quillory_testing::record_events("file-send-progress", "__sends", 900103))
                .value("ok", nlohmann::json()),
            true);
  auto sent = viewer_->script("main",
                              "return JSON.parse(await window.webkit.messageHandlers.quillory.postMessage("
                              "JSON.stringify({ cmd: 'send_file_path', args: { id: " +
                                  std::to_string(play) + ", path: 'reply.txt' } })));");
  EXPECT_EQ(sent.value("ok", nlohmann::json()), nlohmann::json({{"ok", nullptr}})) << sent.dump() << logs();
  const auto at_host = home("host") / "Quillory Received" / "reply.txt";
  ASSERT_TRUE(quillory_testing::grows_to(at_host, reply.size())) << logs();
  EXPECT_EQ(quillory_testing::slurp(at_host), reply);
  // The send told the page its progress, from nothing to the whole file.
  auto told = wait_for(*viewer_, "main",
                       "const s = window.__sends; return s.length > 0 && s.at(-1).received === " +
                           std::to_string(reply.size()) + " ? s : null;");
  ASSERT_TRUE(told.contains("ok") && told["ok"].is_array())
      << viewer_->script("main", "return window.__sends;").dump() << logs();
  const auto& sends = told["ok"];
  EXPECT_EQ(sends.front()["received"], 0) << sends.dump();
  for (const auto& e : sends) {
    EXPECT_EQ(e["peer"], std::to_string(play)) << e.dump();
    EXPECT_EQ(e["name"], "reply.txt") << e.dump();
    EXPECT_EQ(e["total"], reply.size()) << e.dump();
    EXPECT_EQ(e["xferId"], sends.front()["xferId"]) << e.dump();
  }
  EXPECT_NE(quillory_testing::slurp(viewer_->output()).find("fast: true"), std::string::npos) << logs();
}

}  // namespace
