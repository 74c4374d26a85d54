#pragma once

// The plays whose first input was logged (util::log_first_input): one table
// per app state (AppState::first_inputs), behind one mutex of its own. Never
// pruned: one entry per play of the run, and play ids are never reused.
//
//   if (state.first_inputs.first_for(play_id)) log->info(...);
//
// Any thread.

#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace quillory::state {

class FirstInputs {
 public:
  // True the first time `id` is seen.
  bool first_for(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return ids_.insert(id).second;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::uint64_t> ids_;  // guarded by mu_
};

}  // namespace quillory::state
