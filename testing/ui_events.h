#pragma once

// The UI events a module emitted, recorded for a test to read by name.
//
//   quillory_testing::UiEvents events;
//   env.emit = [&](std::string_view n, std::string p) { events.add(n, std::move(p)); };
//   EXPECT_EQ(events.named("file-recv")[0]["ok"], true);
//
// Thread-safety: any thread; the record is behind one mutex. Header-only.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace quillory_testing {

class UiEvents {
 public:
  void add(std::string_view name, std::string payload) {
    std::lock_guard lock(mu_);
    all_.emplace_back(std::string(name), std::move(payload));
  }
  // The payloads of `name`, parsed, in the order they came.
  std::vector<quillory_base::json::Value> named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<quillory_base::json::Value> out;
    for (const auto& [n, payload] : all_)
      if (n == name) out.push_back(quillory_base::json::Value::parse(payload));
    return out;
  }
  // The names of every event so far, in the order they came.
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, payload] : all_) out.push_back(n);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> all_;  // guarded by mu_
};

}  // namespace quillory_testing
