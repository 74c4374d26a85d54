#pragma once

// Which windows of the app have the keyboard focus, for the keyboard capture.
//
//   bool any = quillory::lifecycle::WindowFocus().update("main", true);  // true
//
// Thread-safety: WindowFocus itself is not synchronised; the process-wide set
// win_focus() is used under win_focus_mutex().

#include <mutex>
#include <string>
#include <unordered_set>

namespace quillory::lifecycle {

class WindowFocus {
 public:
  // Inserts (focused) or removes the label; returns whether any label is left.
  bool update(const std::string& label, bool focused);
  // Removes the label; returns whether it was there.
  bool remove(const std::string& label) { return labels_.erase(label) > 0; }
  bool any() const { return !labels_.empty(); }
  bool has(const std::string& label) const { return labels_.contains(label); }

 private:
  std::unordered_set<std::string> labels_;
};

WindowFocus& win_focus();
std::mutex& win_focus_mutex();

}  // namespace quillory::lifecycle
