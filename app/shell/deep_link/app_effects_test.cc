// The effects of an accepted link on a real shell under a private X server.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell/deep_link/deep_link.h"
#include "app/shell/gtk/shell.h"
#include "testing/xvfb.h"

namespace {

namespace dl = quillory::deep_link;
using quillory::shell::App;

TEST(DeepLinkAppEffects, LinkFromAnotherThreadRevealsOnTheMainThreadAndEmitsTheEvent) {
  auto x = quillory_testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  setenv("DISPLAY", x->display().c_str(), 1);
  auto made = App::create(nullptr, nullptr);
  ASSERT_TRUE(made) << made.error();
  App& app = **made;
  ASSERT_TRUE(app.create_window({.label = "main", .title = "Quillory", .width = 400, .height = 300, .url = "",
                                 .html = "<p>main</p>", .base_uri = "", .visible = false, .start_script = ""}));
  dl::Pending pending;
  bool revealed_on_main = false;
  std::string payload;
  app.listen("deep-link", [&](const std::string& p) {
    payload = p;
    app.exit(0);
  });
  dl::Effects effects = dl::app_effects(app, pending, [&](App& a) {
    revealed_on_main = a.main_thread()->on_main_thread();
    (void)a.show("main");
  });
  std::thread other([&] { dl::deliver(effects, "quillory://connect/123456789", "second-launch"); });
  EXPECT_EQ(app.run(), 0);
  other.join();
  EXPECT_TRUE(revealed_on_main);
  EXPECT_EQ(payload, "null");
  EXPECT_EQ(app.is_visible("main"), true);
  EXPECT_EQ(pending.take_link(), (dl::DeepLink{.kind = dl::Kind::Connect, .id = "123456789", .secret = {}}));
}

}  // namespace
