#include "app/viewer/native_view/windows.h"

namespace quillory::native_view::windows {

std::string label_of(std::uint64_t id) { return std::string(kLabelPrefix) + std::to_string(id); }

bool Windows::any() const {
  std::lock_guard lock(detached_mu_);
  return !detached_.empty();
}

std::string Windows::owner(std::uint64_t id) const {
  return is_detached(id) ? label_of(id) : std::string("main");
}

bool Windows::is_detached(std::uint64_t id) const {
  std::lock_guard lock(detached_mu_);
  return detached_.contains(id);
}

std::optional<json::Value> Windows::detached_payload(std::uint64_t id) const {
  std::lock_guard lock(detached_mu_);
  auto it = detached_.find(id);
  if (it == detached_.end()) return std::nullopt;
  return it->second;
}

void Windows::store_detached(std::uint64_t id, json::Value payload) {
  std::lock_guard lock(detached_mu_);
  detached_.insert_or_assign(id, std::move(payload));
}

std::optional<json::Value> Windows::take_detached(std::uint64_t id) {
  std::lock_guard lock(detached_mu_);
  auto node = detached_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

bool Windows::mark_closing(std::uint64_t id) {
  std::lock_guard lock(closing_mu_);
  return closing_.insert(id).second;
}

void Windows::unmark_closing(std::uint64_t id) {
  std::lock_guard lock(closing_mu_);
  closing_.erase(id);
}

bool Windows::is_closing(std::uint64_t id) const {
  std::lock_guard lock(closing_mu_);
  return closing_.contains(id);
}

}  // namespace quillory::native_view::windows
