#pragma once

// What the keyboard capture remembers across its armings: whether the
// capture of a play was engaged when it was last disarmed, so re-arming the
// same play restores it.
//
//   EngagementMemory m;
//   m.arm(7, /*kiosk=*/false);   // false: nothing remembered for 7
//   m.disarm(true);              // 7 was engaged
//   m.arm(7, false);             // true
//
// Plain value; kbdhook::linux::Hooks keeps one behind a mutex.

#include <cstdint>
#include <optional>

namespace quillory::kbdhook::policy {

class EngagementMemory {
 public:
  // The engaged flag for arming `play_id`: the remembered one for the same
  // play, else `kiosk`; always true for a kiosk start. Remembers (play, flag).
  bool arm(std::uint64_t play_id, bool kiosk) {
    const bool same = memory_ && memory_->play_id == play_id;
    bool engaged = same ? memory_->engaged : kiosk;
    if (kiosk) engaged = true;
    memory_ = Entry{play_id, engaged};
    return engaged;
  }
  // Whether the last arming was for the play remembered before it.
  bool same_as_before(std::uint64_t play_id) const { return memory_ && memory_->play_id == play_id; }
  // Stores the current engaged flag for the remembered play, if any.
  void disarm(bool engaged) {
    if (memory_) memory_->engaged = engaged;
  }
  std::optional<std::uint64_t> play() const {
    return memory_ ? std::optional<std::uint64_t>(memory_->play_id) : std::nullopt;
  }

 private:
  struct Entry {
    std::uint64_t play_id;
    bool engaged;
  };
  std::optional<Entry> memory_;
};

}  // namespace quillory::kbdhook::policy
