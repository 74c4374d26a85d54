// Two whole apps and their Files views: a file the host offers shows in the
// host's Files view under its session's shared box and in the viewer's under
// the peer's side; Download there brings it whole into the viewer's
// received-files folder, and the viewer's view lists it as received. Then a
// terminal window of the same session runs a command in the host's shell, and
// the bar's shared-box button opens the session's files window, whose host
// folders bring the same file in again under its numbered name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/files.h"

namespace {

using quillory_testing::click;
using quillory_testing::wait_for;
using namespace std::chrono_literals;

class FilesViewEndToEnd : public quillory_testing::TwoApps {};

TEST_F(FilesViewEndToEnd, AFileTheHostOffersIsDownloadedFromBothFilesPagesAndATerminalTabRunsInTheHostsShell) {
  ASSERT_NO_FATAL_FAILURE(start_in_page_pair());
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));

  std::uint64_t sid = 0;
  ASSERT_NO_FATAL_FAILURE(incoming_sid(sid));

  // The host offers a file of its user's.
  const std::string content(120'000, 'm');
  const auto offered = home("host") / "minutes.txt";
  quillory_testing::put_file(offered, content);
  auto added = host_box_add(sid, offered);
  ASSERT_TRUE(added.contains("ok") && added["ok"].contains("ok")) << added.dump();

  // The host's Files view lists it on this computer's side of the session's box.
  ASSERT_TRUE(click(*host_, "main", "[data-nav=\"files\"]").contains("ok")) << logs();
  const std::string host_box = "[data-share-box=\"h:" + std::to_string(sid) + "\"]";
  auto listed = wait_for(*host_, "main",
                         "const el = document.querySelector(" + nlohmann::json(host_box + " [data-box-mine] .name").dump() +
                             "); return el ? el.textContent : null;");
  ASSERT_EQ(listed.value("ok", nlohmann::json()), "minutes.txt") << listed.dump() << logs();

  // The viewer's Files view shows it on the host's side; Download brings it in.
  ASSERT_TRUE(click(*viewer_, "main", "[data-nav=\"files\"]").contains("ok")) << logs();
  auto offered_there = wait_for(*viewer_, "main", R"(
    const el = document.querySelector('[data-share-box^="c:"] [data-box-theirs] [data-box-item] .name');
    return el ? el.textContent : null;
  )");
  ASSERT_EQ(offered_there.value("ok", nlohmann::json()), "minutes.txt") << offered_there.dump() << logs();
  ASSERT_TRUE(click(*viewer_, "main", "[data-share-box^=\"c:\"] [data-box-theirs] [data-box-download]").contains("ok"))
      << logs();

  const auto received = home("viewer") / "Quillory Received" / "minutes.txt";
  ASSERT_TRUE(quillory_testing::grows_to(received, content.size())) << logs();
  EXPECT_EQ(quillory_testing::slurp(received), content);

  auto done = wait_for(*viewer_, "main", R"(
    const item = document.querySelector('[data-share-box^="c:"] [data-box-theirs] [data-box-item]');
    const got = document.querySelector('[data-received-file="minutes.txt"]');
    return item && item.dataset.state === 'done' && got ? got.textContent : null;
  )");
  ASSERT_TRUE(done.contains("ok") && done["ok"].is_string()) << done.dump() << logs();
  EXPECT_NE(done["ok"].get<std::string>().find("117 KB"), std::string::npos) << done.dump();

  // The session's terminal window: its first tab reaches the host's shell.
  const std::uint64_t play = std::stoull(
      viewer_->script("main", "return document.querySelector('[data-share-box^=\"c:\"]').dataset.shareBox.slice(2);")
          .value("ok", std::string("0")));
  auto opened = viewer_->script("main",
                                "return JSON.parse(await window.webkit.messageHandlers.quillory.postMessage("
                                "JSON.stringify({ cmd: 'open_terminal_window', args: { id: " +
                                    std::to_string(play) + ", peer: 'host' } })));");
  ASSERT_TRUE(opened.contains("ok") && opened["ok"].contains("ok")) << opened.dump() << logs();
  const std::string term = "terminal-" + std::to_string(play);
  auto open = wait_for(*viewer_, term, "return !!document.querySelector('[data-tab=\"1\"][data-state=\"open\"] ');");
  ASSERT_TRUE(open.contains("ok")) << open.dump() << logs();
  auto typed = quillory_testing::type_in_terminal(*viewer_, term, 1, "echo ok\r");
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  auto shown = quillory_testing::wait_for_terminal_row(*viewer_, term, 1, "ok");
  ASSERT_TRUE(shown.contains("ok") && shown["ok"].is_array()) << shown.dump() << logs();

  // Back in the session, the bar's shared-box button opens the session's files window; its host
  // folders list the host's home, and a download from there lands under the numbered name.
  ASSERT_TRUE(click(*viewer_, "main", "[data-files-view] [data-show-session]").contains("ok")) << logs();
  auto bar = wait_for(*viewer_, "main", R"(
    const box = document.querySelector('[data-session-bar="shown"] [data-bar="box"]');
    if (box) { setTimeout(() => box.click(), 0); return true; }
    document.querySelector('[data-bar-show]')?.click();
    return null;
  )");
  ASSERT_TRUE(bar.contains("ok")) << bar.dump() << logs();
  const std::string files = "files-" + std::to_string(play);
  auto window = wait_for(*viewer_, files,
                         "return !!document.querySelector('[data-window=\"files\"][data-play-id=\"" +
                             std::to_string(play) + "\"] [data-share-box]');");
  ASSERT_TRUE(window.contains("ok")) << window.dump() << logs();
  ASSERT_TRUE(click(*viewer_, files, "[data-tab=\"browse\"]").contains("ok")) << logs();
  ASSERT_TRUE(click(*viewer_, files, "[data-pane=\"remote\"] [data-file=\"minutes.txt\"] [data-act]").contains("ok"))
      << viewer_->script(files, "return document.body.innerText;").dump() << logs();
  const auto second = home("viewer") / "Quillory Received" / "minutes (1).txt";
  ASSERT_TRUE(quillory_testing::grows_to(second, content.size())) << logs();
  auto notice = wait_for(*viewer_, files, R"(
    const done = document.querySelector('[data-transfers] [data-state="done"] [data-line]');
    const n = done?.textContent ?? '';
    return n.includes('downloaded') ? n : null;
  )");
  EXPECT_EQ(notice.value("ok", nlohmann::json()), "minutes (1).txt downloaded to “Quillory Received”") << notice.dump();
}

}  // namespace
