// The run request and the address test from outside text: whatever reads as
// a request writes back to text that reads again to the same request, and
// the address test takes any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/agent/planner/ui_tasks.h"
#include "base/short_names.h"

namespace ui_tasks = quillory::account::ui_tasks;
using namespace quillory_base::short_names;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ui_tasks::web_address(text);
  json::Value args;
  if (!json::read_into(text, args)) return 0;
  auto spec = ui_tasks::read_spec(args);
  if (!spec) return 0;
  (void)ui_tasks::check_bounds(*spec);
  auto again = json::read<ui_tasks::Spec>(json::write(*spec));
  if (!again || *again != *spec) std::abort();
  return 0;
}
