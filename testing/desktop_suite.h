#pragma once

// A test fixture base for suites that need a desktop: one private X server
// and session bus for the whole suite.
//
//   class Shell : public quillory_testing::DesktopSuite {
//    protected:
//     static void SetUpTestSuite() { DesktopSuite::SetUpTestSuite(); use_in_process(); }
//   };
//   … xvfb_->display(), bus_->address() for child programs
//
// use_in_process() points this process's own GTK and WebKitGTK at them.
// Thread: the suite's test thread.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/xvfb.h"

namespace quillory_testing {

class DesktopSuite : public ::testing::Test {
 protected:
  // Without a desktop no test of the suite can run. The program exits as
  // failed: a fatal failure here would let GoogleTest report every test of
  // the suite as skipped, which the test runner counts as a pass.
  static void SetUpTestSuite() {
    auto desktop = start_desktop(xvfb_, bus_);
    if (!desktop) {
      std::fprintf(stderr, "no desktop for the suite: %s\n", desktop.error().c_str());
      std::exit(1);
    }
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }

  // This process's display and bus become the suite's; WebKitGTK draws
  // without compositing (no GPU under the private X server).
  static void use_in_process() {
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  }

  static inline Xvfb* xvfb_ = nullptr;
  static inline DbusSession* bus_ = nullptr;
};

}  // namespace quillory_testing
