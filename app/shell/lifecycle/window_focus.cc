#include "app/shell/lifecycle/window_focus.h"

namespace quillory::lifecycle {

bool WindowFocus::update(const std::string& label, bool focused) {
  if (focused) {
    labels_.insert(label);
  } else {
    labels_.erase(label);
  }
  return !labels_.empty();
}

WindowFocus& win_focus() {
  static WindowFocus focus;
  return focus;
}

std::mutex& win_focus_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace quillory::lifecycle
