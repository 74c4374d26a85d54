#pragma once

// A test with an accessibility service of its own: a private session bus
// with an AtspiDouble on it, started for each test and gone after it.
//
//   class AxWalk : public quillory_testing::AtspiTest {};
//   TEST_F(AxWalk, X) { a11y_->set_objects(…); … }
//   // more set-up: void SetUp() override { AtspiTest::SetUp(); if (HasFatalFailure()) return; … }
//
// Thread: the test's.

#include <gtest/gtest.h>

#include <memory>

#include "testing/atspi_double.h"

namespace quillory_testing {

class AtspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = AtspiSession::start();
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    a11y_ = &desktop_->a11y();
  }

  std::unique_ptr<AtspiSession> desktop_;
  AtspiDouble* a11y_ = nullptr;  // desktop_'s
};

}  // namespace quillory_testing
