#pragma once

// A desktop suite whose own process draws web pages: the suite's X server and
// bus for this process, GTK on X11 without the accessibility bridge, and the
// app's embedded assets served in WebKitGTK's default context.
//
//   class Overlays : public quillory_testing::WebKitSuite {
//     void SetUp() override { make_app(app_); }   // windows on the app's pages
//   };
//
// Thread: the suite's test thread (the GTK main thread).

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/shell.h"
#include "testing/desktop_suite.h"

namespace quillory_testing {

class WebKitSuite : public DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    namespace assets = quillory::shell::assets;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(assets::register_scheme(webkit_web_context_get_default(),
                                        std::make_shared<assets::AssetServer>(assets::Bundle::embedded())));
  }

  // A shell of the app for one test whose windows may show the app's own
  // pages (the assets' origin); failing to make it is fatal to the test.
  static void make_app(std::unique_ptr<quillory::shell::App>& app) {
    auto made = quillory::shell::App::create(nullptr, nullptr);
    ASSERT_TRUE(made) << made.error();
    app = std::move(*made);
    app->set_app_origins({std::string(quillory::shell::assets::kOrigin)});
  }
};

}  // namespace quillory_testing
