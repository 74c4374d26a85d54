#include "app/host/hosting/handlers/workers.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace quillory::host::handlers {
namespace {

TEST(StreamWorkers, StartingTheCursorAgainStopsThePreviousWorker) {
  auto first = std::make_shared<std::atomic<bool>>();
  std::shared_ptr<std::atomic<bool>> second;
  {
    workers::StreamWorkers w;
    first = w.start_cursor();
    EXPECT_TRUE(first->load());
    second = w.start_cursor();
    EXPECT_FALSE(first->load());
    EXPECT_TRUE(second->load());
  }
  EXPECT_FALSE(second->load());  // dropping the workers stops the last one
}

}  // namespace
}  // namespace quillory::host::handlers
