#pragma once

// A test's need for something of the machine (root, a tool, a mount). Run by
// hand on a bare machine, a test whose need is not met is skipped; in the
// complete run (`make test`, whose install step provides everything, sets
// QUILLORY_REQUIRE_ALL=1) it fails instead, so a missing piece is never
// counted as a pass.
//
//   QUILLORY_REQUIRE(::access("/usr/bin/ffmpeg", X_OK) == 0, "no ffmpeg");
//   QUILLORY_REQUIRE(r || r.error() != Router::kNotInstalled, r.error());
//
// `cond` is evaluated once; `why` only when `cond` is false. Like GTEST_SKIP
// it returns from the calling function, so it belongs in a test body or a
// fixture's SetUp.

#include <string_view>

#include <gtest/gtest.h>

#include "base/sys/sys.h"

namespace quillory_testing {

// The environment variable that marks the complete run.
inline constexpr const char* kRequireAllEnv = "QUILLORY_REQUIRE_ALL";

// True when the environment says every need of every test is met here
// (QUILLORY_REQUIRE_ALL is "1").
inline bool require_all() {
  return quillory_base::sys::env(kRequireAllEnv) == std::optional<std::string_view>("1");
}

}  // namespace quillory_testing

#define QUILLORY_REQUIRE(cond, why)                                                          \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                              \
  if (cond) {                                                                                \
  } else if (::quillory_testing::require_all())                                              \
    GTEST_FAIL() << "missing on this machine, which QUILLORY_REQUIRE_ALL=1 says has all: " \
                 << (why);                                                                   \
  else                                                                                       \
    GTEST_SKIP() << (why)
