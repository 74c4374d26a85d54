// The success condition from outside text: whatever reads and validates
// writes back to text that reads again to the same condition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/agent/planner/ui.h"
#include "base/short_names.h"

namespace ui = quillory::account::ui;
using namespace quillory_base::short_names;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ui::Condition c;
  if (!json::read_into(text, c)) return 0;
  const bool valid = !c.validate().has_value();
  (void)c.describe();
  ui::Condition again;
  if (!json::read_into(json::write(c), again) || again != c) std::abort();
  if (!again.validate().has_value() != valid) std::abort();
  return 0;
}
