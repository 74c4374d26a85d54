#pragma once

// The fixture of the tests of the password step and the viewer helpers: a
// runtime, a manual clock and a protocol-6 session pair (test_support.h) whose
// keys time their grace on it.
//
//   class PasswordStep : public test_support::SessionPairTest { … };
//   ASSERT_TRUE(run(pair.viewer->send(test_support::frame_of(msg::Ping{}))));

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/rt/rt.h"
#include "core/service/internal/frames.h"
#include "core/service/test_support.h"

namespace quillory_core::service::test_support {

class SessionPairTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }

  quillory_base::rt::Runtime runtime;
  quillory_base::rt::ManualClock clock;
  SessionPair pair = SessionPair::v6(clock);
};

// The frame `m` travels in.
inline Frame frame_of(const Message& m) { return internal::message_frame(m); }

}  // namespace quillory_core::service::test_support
