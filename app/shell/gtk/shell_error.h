#pragma once

#include <string_view>

namespace quillory::shell {

enum class ShellError {
  NoWindow,    // no window has that label
  LabelInUse,  // a window with that label exists already
  LoopEnded,   // the event loop has ended; the request did not run
};

constexpr std::string_view error_text(ShellError e) {
  switch (e) {
    case ShellError::NoWindow: return "window not found";
    case ShellError::LabelInUse: return "a window with this label already exists";
    case ShellError::LoopEnded: return "the event loop has ended";
  }
  return "unknown shell error";
}

}  // namespace quillory::shell
