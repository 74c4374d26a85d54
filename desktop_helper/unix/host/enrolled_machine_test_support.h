#pragma once

// The machine store that the online loop's and the supervisor's tests start
// from: opened in a folder of the test and enrolled, hosting on, at an
// account address nobody answers at (the tests answer for the account).
//
//   ASSERT_NO_FATAL_FAILURE(open_enrolled(dir.path(), machine));

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "desktop_helper/unix/machine.h"

namespace quillory_desktop_helper::testing {

inline void open_enrolled(const std::filesystem::path& dir, std::shared_ptr<unix::Machine>& machine) {
  auto opened = unix::Machine::open(dir);
  ASSERT_TRUE(opened);
  machine = *opened;
  ASSERT_TRUE(machine->enroll("http://127.0.0.1:9", "token", "user", true));
}

}  // namespace quillory_desktop_helper::testing
