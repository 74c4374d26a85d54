#pragma once

// What the back-ends' tests share: the runs a test starts, handed out as
// privacy control would (a stop flag, threads it owns, the local exits
// counted), and the guard's marker as a run wrote it.
//
//   backend::test::Runs runs_{kLimit};                 // the fixture's last member
//   ASSERT_TRUE(x11::start(runs_.run(), table));
//   ASSERT_NO_FATAL_FAILURE(runs_.stop());              // restored and ended
//   EXPECT_EQ(runs_.exits, 0);
//   EXPECT_EQ(backend::test::written_marker(), expected);
//   void TearDown() override { runs_.end(); }
//
// The runs' guard is the app, QUILLORY_APP_EXE of the test's program.
// Thread: the test's; the runs' threads count the exits.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "app/host/hosting/privacy/backend/backend.h"
#include "app/host/hosting/privacy/backend/guard.h"
#include "base/rt/thread.h"
#include "testing/eventually.h"
#include "testing/files.h"

namespace quillory::host::privacy::backend::test {

class Runs {
 public:
  // `limit`: how long a stopped run may take to end its threads.
  explicit Runs(std::chrono::milliseconds limit) : limit_(limit) {}
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  // The next run's start arguments: its losses of the back-end go to `lost`.
  Run run(std::function<void(std::string why)> lost = [](std::string) {}) {
    return {.stop = stop_,
            .notices = {.local_exit = [this] { ++exits; }, .backend_lost = std::move(lost)},
            .spawn = [this](std::string_view name, std::function<void(std::stop_token)> fn) {
              threads_.start(name, std::move(fn));
            },
            .guard_program = QUILLORY_APP_EXE};
  }
  // Sets the stop flag of the runs so far, and gives the next run a fresh one.
  void flag_stop() {
    stop_->store(true);
    stop_ = std::make_shared<std::atomic<bool>>(false);
  }
  // Ends the runs so far and waits for their threads: a fatal failure when
  // they are not gone within the limit.
  void stop() {
    flag_stop();
    ASSERT_TRUE(quillory_testing::eventually([&] { return threads_.running() == 0; }, limit_));
  }
  // For TearDown: as stop(), a failure that lets the fixture go on.
  void end() {
    flag_stop();
    EXPECT_TRUE(quillory_testing::eventually([&] { return threads_.running() == 0; }, limit_));
  }
  std::size_t running() const { return threads_.running(); }

  std::atomic<int> exits{0};  // local exits the runs reported

 private:
  std::chrono::milliseconds limit_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  quillory_base::rt::ThreadSet threads_;  // last: joined first
};

// The guard's marker as it is on disk, or nothing when there is none or it
// does not read.
inline std::optional<guard::Saved> written_marker() {
  auto got = guard::decode(quillory_testing::slurp(guard::marker_path()));
  if (!got) return std::nullopt;
  return *got;
}

}  // namespace quillory::host::privacy::backend::test
