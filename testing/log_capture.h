#pragma once

// The messages one logger writes, for tests that check what a module logs.
// The first call routes the process's logging (info and above) into one
// capturing sink; later calls return the same capture of that logger.
//
//   auto logs = quillory_testing::capture_logs("quillory::play::viewer");
//   logs->take();                         // forget what came before
//   run_the_code();
//   EXPECT_EQ(logs->take(), (std::vector<std::string>{"relay: a page connected"}));
//
// Thread-safety: any thread; messages are recorded under the sink's mutex.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/log/log.h"

namespace quillory_testing {

class LogCapture {
 public:
  // Everything recorded so far, and forgets it.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // Everything recorded so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

namespace internal {

// Hands each message to the capture of its logger, if a test asked for one.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::shared_ptr<LogCapture> of(std::string_view logger) {
    std::lock_guard lock(this->mutex_);
    auto& slot = captures_[std::string(logger)];
    if (!slot) slot = std::make_shared<LogCapture>();
    return slot;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto it = captures_.find(std::string(msg.logger_name.data(), msg.logger_name.size()));
    if (it != captures_.end()) it->second->add(std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  std::map<std::string, std::shared_ptr<LogCapture>> captures_;  // guarded by the sink's mutex
};

}  // namespace internal

inline std::shared_ptr<LogCapture> capture_logs(std::string_view logger) {
  static const std::shared_ptr<internal::CaptureSink> sink = [] {
    auto s = std::make_shared<internal::CaptureSink>();
    quillory_base::log::init("test", spdlog::level::info);
    quillory_base::log::set_sinks({s});
    return s;
  }();
  return sink->of(logger);
}

}  // namespace quillory_testing
