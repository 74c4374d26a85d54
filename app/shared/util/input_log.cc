#include "app/shared/util/input_log.h"

#include <mutex>
#include <unordered_set>

#include "base/json/json.h"
#include "base/log/log.h"

namespace quillory::util {
namespace {

constexpr char kLogTarget[] = "quillory::util";

// The plays whose first input was logged. Never pruned: one entry per play
// of the run.
struct Seen {
  std::mutex mu;
  std::unordered_set<std::uint64_t> ids;  // guarded by mu
};

Seen& seen() {
  static Seen s;  // input comes from commands and capture threads, all stopped before exit
  return s;
}

// True the first time `id` is seen.
bool first_for(std::uint64_t id) {
  Seen& s = seen();
  std::lock_guard lock(s.mu);
  return s.ids.insert(id).second;
}

}  // namespace

void log_first_input(std::uint64_t id, const quillory_core::service::wire::InputEvent& ev, bool found) {
  if (!found) {
    quillory_base::log::get(kLogTarget)
        ->warn("input for an unknown play session dropped id={} ev={}", id, quillory_base::json::write(ev));
    return;
  }
  if (!first_for(id)) return;
  quillory_base::log::get(kLogTarget)
      ->info("first local input forwarded to the host id={} ev={}", id, quillory_base::json::write(ev));
}

}  // namespace quillory::util
