#pragma once

// A desktop suite whose own process runs a shell of the app: the suite's X
// server and bus for this process, and a fresh shell for each test, gone at
// the test's end.
//
//   class Containers : public quillory_testing::ShellSuite {
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_app()); app_->create_window(spec); }
//   };
//
// Thread: the suite's test thread (the GTK main thread).

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "app/shell/gtk/shell.h"
#include "testing/desktop_suite.h"

namespace quillory_testing {

class ShellSuite : public DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }

  // The test's shell in app_; failing to make it is fatal to the test.
  void make_app() {
    auto app = quillory::shell::App::create(nullptr, nullptr);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }
  // A TearDown of a derived fixture that leaves the shell to this one resets
  // it before the fixture's own members go.
  void TearDown() override { app_.reset(); }

  std::unique_ptr<quillory::shell::App> app_;
};

}  // namespace quillory_testing
