#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/shared/clipboard/os/linux.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/xvfb.h"

// An X server that goes away under a serving owner and a live change watch:
// a process of its own, since it points DISPLAY at the server it kills.
namespace quillory::clipboard::os::linux {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;
using qt::eventually;

bool logged(qt::LogCapture& logs, const std::string& text) {
  for (const auto& line : logs.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(X11ClipboardServerGone, AKilledServerEndsTheHelpersAndLeavesTheProcessAlive) {
  auto logs = qt::capture_logs("quillory_app::clipboard");
  auto x = qt::Xvfb::start("640x480x24");
  ASSERT_TRUE(x) << x.error();
  auto xvfb = std::make_unique<qt::Xvfb>(std::move(*x));
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  Helpers helpers;
  ASSERT_TRUE(eventually([&] { return helpers.change_count().has_value(); }));
  ASSERT_TRUE(helpers.set_files({"/tmp/served"}));
  ASSERT_EQ(helpers.owners_running(), 1u);

  xvfb.reset();

  EXPECT_TRUE(eventually([&] { return helpers.owners_running() == 0; }));
  EXPECT_TRUE(eventually([&] { return logged(*logs, "clipboard: the X connection of the change events broke"); }));
  // A count that cannot move any more is no longer offered as one.
  EXPECT_FALSE(helpers.live());
  EXPECT_EQ(helpers.change_count(), std::nullopt);
  auto done = helpers.set_files({"/tmp/again"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no X display");
}

}  // namespace
}  // namespace quillory::clipboard::os::linux
