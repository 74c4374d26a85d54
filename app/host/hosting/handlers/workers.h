#pragma once

// The background workers of one host stream, held with the session's stream
// state: for now the cursor side channel, which runs while its flag is true.
//
//   auto run = workers.start_cursor();   // the previous cursor worker's flag turns false, it is joined
//   workers.keep_cursor(rt::Thread("cursor", [run] { while (run->load()) … }));
//
// A worker's thread is joined after its flag has turned false: by the next
// start_cursor, stop_cursor, or when the StreamWorkers goes.
// Thread-safety: StreamWorkers belongs to its owner's thread; the flags are
// atomics read by the workers.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/rt/thread.h"

namespace quillory::host::handlers::workers {

// Stores its stop value into a shared flag when it is replaced or dropped, so
// the worker holding the other handle sees the change.
class StopFlag {
 public:
  StopFlag(std::shared_ptr<std::atomic<bool>> flag, bool stop_value)
      : flag_(std::move(flag)), stop_value_(stop_value) {}
  StopFlag(StopFlag&& other) noexcept : flag_(std::move(other.flag_)), stop_value_(other.stop_value_) {}
  StopFlag& operator=(StopFlag&& other) noexcept {
    if (this != &other) {
      fire();
      flag_ = std::move(other.flag_);
      stop_value_ = other.stop_value_;
    }
    return *this;
  }
  ~StopFlag() { fire(); }

 private:
  void fire() {
    if (flag_) flag_->exchange(stop_value_);
  }
  std::shared_ptr<std::atomic<bool>> flag_;
  bool stop_value_;
};

class StreamWorkers {
 public:
  // Stops the previous cursor worker, joins its thread and returns the flag
  // (true: keep running) for the next one.
  std::shared_ptr<std::atomic<bool>> start_cursor() {
    auto run = std::make_shared<std::atomic<bool>>(true);
    cursor_ = StopFlag(run, false);  // the old StopFlag stores false as it goes
    cursor_thread_ = {};
    return run;
  }
  // Keeps the thread of the worker started with the last flag.
  void keep_cursor(quillory_base::rt::Thread thread) { cursor_thread_ = std::move(thread); }
  // Stops the running cursor worker, if any (its flag turns false), and joins it.
  void stop_cursor() {
    cursor_.reset();
    cursor_thread_ = {};
  }

 private:
  quillory_base::rt::Thread cursor_thread_;  // first: joined after the flag below has turned false
  std::optional<StopFlag> cursor_;
};

}  // namespace quillory::host::handlers::workers
