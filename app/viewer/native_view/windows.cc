#include "app/viewer/native_view/windows.h"

namespace quillory::native_view::windows {
namespace {

struct Detached {
  std::mutex mu;
  std::map<std::uint64_t, json::Value> plays;  // guarded by mu
};
struct Closing {
  std::mutex mu;
  std::set<std::uint64_t> plays;  // guarded by mu
};

// The close tasks that use these run on the app's runtime, which has
// stopped before the process exits.
Detached& DETACHED() {
  static Detached d;
  return d;
}
Closing& CLOSING() {
  static Closing c;
  return c;
}

}  // namespace

std::string label_of(std::uint64_t id) { return std::string(kLabelPrefix) + std::to_string(id); }

bool any() {
  std::lock_guard lock(DETACHED().mu);
  return !DETACHED().plays.empty();
}

std::string owner(std::uint64_t id) { return is_detached(id) ? label_of(id) : std::string("main"); }

bool is_detached(std::uint64_t id) {
  std::lock_guard lock(DETACHED().mu);
  return DETACHED().plays.contains(id);
}

std::optional<json::Value> detached_payload(std::uint64_t id) {
  std::lock_guard lock(DETACHED().mu);
  auto it = DETACHED().plays.find(id);
  if (it == DETACHED().plays.end()) return std::nullopt;
  return it->second;
}

void store_detached(std::uint64_t id, json::Value payload) {
  std::lock_guard lock(DETACHED().mu);
  DETACHED().plays.insert_or_assign(id, std::move(payload));
}

std::optional<json::Value> take_detached(std::uint64_t id) {
  std::lock_guard lock(DETACHED().mu);
  auto node = DETACHED().plays.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

bool mark_closing(std::uint64_t id) {
  std::lock_guard lock(CLOSING().mu);
  return CLOSING().plays.insert(id).second;
}

void unmark_closing(std::uint64_t id) {
  std::lock_guard lock(CLOSING().mu);
  CLOSING().plays.erase(id);
}

bool is_closing(std::uint64_t id) {
  std::lock_guard lock(CLOSING().mu);
  return CLOSING().plays.contains(id);
}

}  // namespace quillory::native_view::windows
