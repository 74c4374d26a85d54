#pragma once

// For tests: a virtual pad that records the motor values SDL hands it.
//
//   auto pad = TestPad::plug(service.get());        // a PadService of the test
//   const size_t mark = pad->count();
//   pads->send_rumble({.uuid = pad->uuid, .low = 255, .high = 255});
//   EXPECT_TRUE(pad->got_since(mark, {43520, 43520}));

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/viewer/controllers/pads.h"
#include "testing/eventually.h"

namespace quillory::controllers {

class TestPad {
 public:
  using Motors = std::pair<uint16_t, uint16_t>;

  // Plugs in a virtual pad and waits until the controller thread has opened
  // it; null if SDL refuses or it never shows up.
  static std::shared_ptr<TestPad> plug(SdlPads* pads, const SdlPads::VirtualSpec& spec = {}) {
    auto pad = std::shared_ptr<TestPad>(new TestPad());
    // The probe holds the pad: SDL may call it after the test has let go.
    auto attached = pads->attach_virtual_pad([pad](uint16_t low, uint16_t high) { pad->record({low, high}); }, spec);
    if (!attached) return nullptr;
    pad->uuid = attached->uuid;
    pad->instance = attached->instance;
    const bool open = quillory_testing::eventually([&] {
      for (const PadView& p : pads->snapshot())
        if (p.instance == pad->instance) return true;
      return false;
    });
    return open ? pad : nullptr;
  }

  std::string uuid;
  std::uint32_t instance = 0;

  size_t count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

  // Waits until `want` arrives at or after index `mark`.
  bool got_since(size_t mark, Motors want) {
    return quillory_testing::eventually([&] {
      std::lock_guard lock(mu_);
      for (size_t i = mark; i < seen_.size(); ++i)
        if (seen_[i] == want) return true;
      return false;
    });
  }

  // Everything from index `mark` on.
  std::vector<Motors> since(size_t mark) {
    std::lock_guard lock(mu_);
    return {seen_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, seen_.size())), seen_.end()};
  }

 private:
  TestPad() = default;
  void record(Motors m) {
    std::lock_guard lock(mu_);
    seen_.push_back(m);
  }

  std::mutex mu_;  // guards seen_
  std::vector<Motors> seen_;
};

}  // namespace quillory::controllers
