#pragma once

// Which windows of the app have the keyboard focus, for the keyboard capture:
// the shell's window events record it on the GTK main thread, the capture's
// commands and the local drags read it. One object, the keyboard capture
// feature's (KeyboardCapture::focus), handed to its readers.
//
//   WindowFocus focus;
//   bool any = focus.update("main", true);  // true
//   focus.has("main");                      // true, from any thread
//
// Thread-safety: every member locks the object's own mutex; any thread.

#include <mutex>
#include <string>
#include <unordered_set>

namespace quillory::lifecycle {

class WindowFocus {
 public:
  // Inserts (focused) or removes the label; returns whether any label is left.
  bool update(const std::string& label, bool focused);
  // Removes the label; returns whether it was there.
  bool remove(const std::string& label);
  bool any() const;
  bool has(const std::string& label) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> labels_;
};

}  // namespace quillory::lifecycle
