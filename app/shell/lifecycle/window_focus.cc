#include "app/shell/lifecycle/window_focus.h"

namespace quillory::lifecycle {

bool WindowFocus::update(const std::string& label, bool focused) {
  std::lock_guard lock(mu_);
  if (focused) {
    labels_.insert(label);
  } else {
    labels_.erase(label);
  }
  return !labels_.empty();
}

bool WindowFocus::remove(const std::string& label) {
  std::lock_guard lock(mu_);
  return labels_.erase(label) > 0;
}

bool WindowFocus::any() const {
  std::lock_guard lock(mu_);
  return !labels_.empty();
}

bool WindowFocus::has(const std::string& label) const {
  std::lock_guard lock(mu_);
  return labels_.contains(label);
}

}  // namespace quillory::lifecycle
