// The reader on a real desktop: Xvfb, a private session bus, the desktop's
// accessibility bus launcher and registry, and a GTK3 window with two text
// fields, read through connect() and the walk.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/agent/reader/ax_linux.h"
#include "testing/atspi_desktop.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/require.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace quillory::account::ax_linux {
namespace {

using namespace std::chrono_literals;

using quillory_testing::slurp;

TEST(AxDesktop, GtkTextFieldsThroughTheDesktopsAccessibilityBus) {
  QUILLORY_REQUIRE(quillory_testing::AtspiDesktop::installed(), "at-spi2-core is not installed");
  quillory_testing::TempDir dir;
  quillory_testing::AtspiDesktop desktop;
  auto started = desktop.start("1280x720x24", dir.path());
  ASSERT_TRUE(started) << started.error();
  // connect() also switches the accessibility on before the application starts.
  ASSERT_TRUE(quillory_testing::eventually([] { return connect().has_value(); }, 20s, 100ms));

  const auto state = dir.path() / "fields";
  auto app = desktop.open(QUILLORY_TEXT_FIELDS, state);
  ASSERT_TRUE(app) << app.error();

  ax::Frame frame;
  frame.image_width = 1280;
  frame.image_height = 720;
  std::expected<ax::Tree, std::string> tree = std::unexpected(std::string("not read"));
  const auto fields = [&] {
    std::size_t n = 0;
    if (tree) {
      for (const auto& e : tree->elements) n += e.role == "Text" && e.text.empty();  // labels have a text
    }
    return n;
  };
  ASSERT_TRUE(quillory_testing::eventually(
      [&] {
        tree = walk({.limit = 100, .native = false, .surface = {}}, frame, std::nullopt, {1280.0, 720.0},
                    std::chrono::steady_clock::now() + kReadTime);
        return fields() == 2;
      },
      20s, 200ms))
      << (tree ? ax::answer(*tree, std::nullopt, frame) : tree.error());
  for (const auto& e : tree->elements) {
    if (e.role != "Text" || !e.text.empty()) continue;
    EXPECT_GT(e.w, 0);
    EXPECT_GT(e.h, 0);
    EXPECT_GE(e.x, 0);
    EXPECT_LT(e.x, 1280);
    EXPECT_GE(e.y, 0);
    EXPECT_LT(e.y, 720);
  }
  EXPECT_FALSE(tree->cut);
}

}  // namespace
}  // namespace quillory::account::ax_linux
