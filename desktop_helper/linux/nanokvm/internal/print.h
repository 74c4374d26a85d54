#pragma once

// The one output line of the one-shot kvm-* commands.

#include <cstdio>
#include <string>

#include "base/json/json.h"

namespace quillory_desktop_helper::linux::nanokvm::internal {

// Compact JSON and a line feed on standard output, keys in ascending order
// (json::Value objects keep theirs sorted).
inline void print_line(const quillory_base::json::Value& object) {
  const std::string line = object.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quillory_desktop_helper::linux::nanokvm::internal
