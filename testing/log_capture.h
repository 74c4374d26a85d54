#pragma once

// The messages one logger writes, for tests that check what a module logs.
// The first call routes the process's logging into one capturing sink; later
// calls return the same capture of that logger. A capture records info and
// above unless asked for a lower level (the logger's own level must let those
// messages through too).
//
//   auto logs = quillory_testing::capture_logs("quillory::play::viewer");
//   logs->take();                         // forget what came before
//   run_the_code();
//   EXPECT_EQ(logs->take(), (std::vector<std::string>{"relay: a page connected"}));
//
//   auto detail = quillory_testing::capture_logs("quillory_core::capture", spdlog::level::debug);
//
// And a guard for tests that hand the code secrets: while a SecretWatch
// lives, every message of every logger at every level (trace included) is
// checked, and one that holds a watched text fails the running test.
//
//   quillory_testing::SecretWatch watch({"tok-3Xq9", "relay-key-"});
//
// Thread-safety: any thread; messages are recorded under the sink's mutex.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/log/log.h"

namespace quillory_testing {

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum lowest) : lowest_(lowest) {}
  // The lowest level recorded (read and lowered under the sink's mutex).
  spdlog::level::level_enum lowest() const { return lowest_; }
  void lower_to(spdlog::level::level_enum level) { lowest_ = std::min(lowest_, level); }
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
  // Whether a line recorded since the last take() contains `part`.
  bool contains(std::string_view part) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }

 private:
  spdlog::level::level_enum lowest_;  // guarded by the sink's mutex
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

namespace internal {

// Hands each message to the capture of its logger, if a test asked for one
// and the message is at the capture's level or above, and checks every
// message against the watched secrets.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The capture of `logger`, recording from `lowest` on (a capture asked
  // for again at a lower level records from there on).
  std::shared_ptr<LogCapture> of(std::string_view logger, spdlog::level::level_enum lowest) {
    std::lock_guard lock(this->mutex_);
    auto& slot = captures_[std::string(logger)];
    if (!slot) slot = std::make_shared<LogCapture>(lowest);
    slot->lower_to(lowest);
    return slot;
  }
  // Adds or removes one watch's texts (a text may be watched twice).
  void watch(const std::vector<std::string>& secrets, bool on) {
    std::lock_guard lock(this->mutex_);
    for (const auto& s : secrets) {
      if (on) {
        watched_.insert(s);
      } else if (auto it = watched_.find(s); it != watched_.end()) {
        watched_.erase(it);
      }
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string payload(msg.payload.begin(), msg.payload.end());
    for (const auto& secret : watched_) {
      if (!secret.empty() && payload.find(secret) != std::string::npos) {
        ADD_FAILURE() << "a log line of " << std::string_view(msg.logger_name.data(), msg.logger_name.size())
                      << " holds a secret the test used (" << secret.size() << " bytes): "
                      << masked(payload, secret);
      }
    }
    auto it = captures_.find(std::string(msg.logger_name.data(), msg.logger_name.size()));
    if (it != captures_.end() && msg.level >= it->second->lowest()) it->second->add(payload);
  }
  void flush_() override {}

 private:
  static std::string masked(std::string line, const std::string& secret) {
    for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 1))
      line.replace(at, secret.size(), std::string(secret.size(), '*'));
    return line;
  }

  std::map<std::string, std::shared_ptr<LogCapture>> captures_;  // guarded by the sink's mutex
  std::multiset<std::string> watched_;                            // guarded by the sink's mutex
};

// The one sink of the process, installed on first use.
inline const std::shared_ptr<CaptureSink>& capture_sink() {
  static const std::shared_ptr<CaptureSink> sink = [] {
    auto s = std::make_shared<CaptureSink>();
    quillory_base::log::init("test", spdlog::level::info);
    quillory_base::log::set_sinks({s});
    return s;
  }();
  return sink;
}

}  // namespace internal

inline std::shared_ptr<LogCapture> capture_logs(std::string_view logger,
                                                spdlog::level::level_enum lowest = spdlog::level::info) {
  return internal::capture_sink()->of(logger, lowest);
}

class SecretWatch {
 public:
  // Watches `secrets` from now on, and lowers the level of every logger to
  // trace so that no message escapes the check.
  explicit SecretWatch(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    internal::capture_sink()->watch(secrets_, true);
    quillory_base::log::set_level_rule([](std::string_view) { return spdlog::level::trace; });
  }
  // Stops watching these texts; the level goes back to info.
  ~SecretWatch() {
    internal::capture_sink()->watch(secrets_, false);
    quillory_base::log::set_level_rule([](std::string_view) { return spdlog::level::info; });
  }
  SecretWatch(const SecretWatch&) = delete;
  SecretWatch& operator=(const SecretWatch&) = delete;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace quillory_testing
