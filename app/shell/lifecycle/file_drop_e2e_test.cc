// Two whole apps and a real drag of two files on the host's X server: a GTK
// drag source in a process of its own, its press and moves made with real
// pointer input, carries the files over the host's Files view, out again and
// back onto the share box of the viewer's session, where it lets go. The
// host's page hears the window's drag-and-drop notices in order, the drop
// with both paths at the point in page pixels, and its share box takes both.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "app/shared/dragdrop/x11/gtk_dnd_peer_test_support.h"
#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/files.h"

namespace {

using nlohmann::json;
using quillory_testing::click;
using quillory_testing::wait_for;
using namespace std::chrono_literals;

// The drag source's window covers the screen's top left square of this size.
constexpr int kSourceSide = 400;

class FileDropEndToEnd : public quillory_testing::TwoApps {};

TEST_F(FileDropEndToEnd, TwoFilesDraggedOntoTheHostsShareBoxAreToldToThePageAndTakenIntoTheBox) {
  ASSERT_NO_FATAL_FAILURE(start_in_page_pair());
  const std::string& screen = host_display();
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));
  std::uint64_t sid = 0;
  ASSERT_NO_FATAL_FAILURE(incoming_sid(sid));

  // The host's Files view shows the session's box.
  ASSERT_TRUE(click(*host_, "main", "[data-nav=\"files\"]").contains("ok")) << logs();
  const std::string box = "[data-share-box=\"h:" + std::to_string(sid) + "\"]";
  auto shown = wait_for(*host_, "main", "return !!document.querySelector(" + json(box).dump() + ");");
  ASSERT_EQ(shown.value("ok", json()), true) << shown.dump() << logs();
  ASSERT_EQ(host_->script("main", quillory_testing::record_events("drag-drop", "__drops", 900301)).value("ok", json()),
            true);

  // A point of the box clear of the source's window: on the screen and in the page.
  auto where = host_->script("main", R"(
    const el = document.querySelector()" + json(box).dump() + R"();
    const r = el.getBoundingClientRect();
    const side = )" + std::to_string(kSourceSide) + R"( + 20;
    let x = r.left + r.width / 2, y = r.top + r.height / 2;
    if (window.screenX + x < side && window.screenY + y < side) x = Math.max(x, side - window.screenX);
    x = Math.round(x); y = Math.round(y);
    const hit = document.elementFromPoint(x, y);
    if (!hit || !el.contains(hit)) return { missed: [x, y, r.left, r.top, r.right, r.bottom] };
    return { page: [x, y], screen: [window.screenX + x, window.screenY + y] };
  )");
  ASSERT_TRUE(where.contains("ok") && where["ok"].contains("screen")) << where.dump();
  const int px = where["ok"]["page"][0], py = where["ok"]["page"][1];
  const int sx = where["ok"]["screen"][0], sy = where["ok"]["screen"][1];

  const auto first = home("host") / "agenda.txt";
  const auto second = home("host") / "site photo.jpg";
  ASSERT_TRUE(quillory_testing::put_file(first, "points to talk about\n"));
  ASSERT_TRUE(quillory_testing::put_file(second, std::string(40'000, 'j')));
  auto source = quillory::dragdrop::x11::test::start_dnd_peer(QUILLORY_GTK_DND_PEER,
                                                              {"source", first.string(), second.string()}, screen);
  ASSERT_TRUE(source) << source.error();

  const auto last = [&] { return host_->script("main", "return (window.__drops ?? []).at(-1) ?? null;").value("ok", json()); };
  // Moves the pointer to and fro by a few pixels around (x, y) until the last notice the page heard
  // satisfies `done`: the source sends its next position once the target has answered the last.
  const auto wiggle = [&](int x, int y, const std::function<bool(const json&)>& done) {
    for (int i = 0; i < 100; i++) {
      const json n = last();
      if (n.is_object() && done(n)) return true;
      if (!host_->move(x + (i % 2 == 0 ? 2 : -2), y)) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  const auto drops = [&] { return host_->script("main", "return window.__drops;").dump(); };
  ASSERT_TRUE(host_->move(100, 100));
  ASSERT_TRUE(host_->button(true));
  for (int at : {120, 160, 200}) ASSERT_TRUE(host_->move(at, at));
  ASSERT_EQ(source->line(), "begun");
  // Over the box, until the drag has offered its files, and out again over the source.
  ASSERT_TRUE(wiggle(sx, sy, [](const json& n) { return n["type"] == "over" && n["paths"].size() == 2; }))
      << drops() << logs();
  ASSERT_TRUE(wiggle(200, 200, [](const json& n) { return n["type"] == "leave"; })) << drops() << logs();
  // Back, and let go on the box.
  ASSERT_TRUE(wiggle(sx, sy, [](const json& n) { return n["type"] == "over"; })) << drops() << logs();
  ASSERT_TRUE(host_->move(sx, sy));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(host_->button(false));
  auto dropped = wait_for(*host_, "main", "const n = (window.__drops ?? []).at(-1); return n && n.type === 'drop' || null;", 40);
  ASSERT_EQ(dropped.value("ok", json()), true) << drops() << logs();

  const auto notices = host_->script("main", "return window.__drops;").value("ok", json::array());
  std::vector<std::string> types;
  for (const auto& n : notices) {
    const std::string type = n.value("type", std::string());
    if (types.empty() || types.back() != type) types.push_back(type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"enter", "over", "leave", "enter", "over", "drop"})) << notices.dump();
  const auto& drop = notices.back();
  ASSERT_EQ(drop["type"], "drop") << notices.dump();
  EXPECT_EQ(drop["paths"], (json{first.string(), second.string()})) << drop.dump();
  EXPECT_NEAR(drop["position"]["x"].get<double>(), px, 2) << drop.dump();
  EXPECT_NEAR(drop["position"]["y"].get<double>(), py, 2) << drop.dump();

  // The box takes both.
  auto names = wait_for(*host_, "main", "const names = [...document.querySelectorAll(" +
                                            json(box + " [data-box-mine] .name").dump() +
                                            ")].map((e) => e.textContent.trim()); return names.length === 2 ? names : null;");
  ASSERT_TRUE(names.contains("ok") && names["ok"].is_array()) << names.dump() << logs();
  std::vector<std::string> got = names["ok"];
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"agenda.txt", "site photo.jpg"}));

  auto status = source->end();
  ASSERT_TRUE(status);
}

}  // namespace
