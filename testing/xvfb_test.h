#pragma once

// A test with an X server of its own: start_xvfb() starts it and makes it the
// process's DISPLAY until the test ends (the variable as it was after).
//
//   class WindowsTest : public quillory_testing::XvfbTest {
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_xvfb("1280x720x24")); … }
//   };
//   TEST_F(WindowsTest, X) { … xvfb->display() … }
//
// Thread: the test's.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "testing/env.h"
#include "testing/xvfb.h"

namespace quillory_testing {

class XvfbTest : public ::testing::Test {
 protected:
  // A fatal failure when the server does not start.
  void start_xvfb(const std::string& geometry) {
    auto x = Xvfb::start(geometry);
    ASSERT_TRUE(x) << x.error();
    xvfb.emplace(std::move(*x));
    display_env.emplace("DISPLAY", xvfb->display());
  }

  std::optional<Xvfb> xvfb;
  std::optional<ScopedEnv> display_env;
};

}  // namespace quillory_testing
