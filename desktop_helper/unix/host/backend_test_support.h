#pragma once

// What a host backend answers for the operations it does not override: the
// defaults of Backend, checked alike for the interface and for each backend
// that keeps them.
//
//   expect_default_answers(backend);

#include <chrono>

#include <gtest/gtest.h>

#include "desktop_helper/unix/host/backend.h"

namespace quillory_desktop_helper::testing {

inline void expect_default_answers(unix::host::Backend& b) {
  EXPECT_EQ(b.encoder(), "software");
  EXPECT_TRUE(b.features().empty());
  EXPECT_EQ(b.sound(), nullptr);
  EXPECT_EQ(b.mic(), nullptr);
  EXPECT_TRUE(b.ready());
  EXPECT_EQ(b.lease_grace(), std::chrono::milliseconds::zero());
}

}  // namespace quillory_desktop_helper::testing
