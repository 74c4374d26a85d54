#include "app/shared/util/input_log.h"

#include "base/json/json.h"
#include "base/log/log.h"

namespace quillory::util {
namespace {

constexpr char kLogTarget[] = "quillory::util";

}  // namespace

void log_first_input(state::FirstInputs& seen, std::uint64_t id, const quillory_core::service::wire::InputEvent& ev,
                     bool found) {
  if (!found) {
    quillory_base::log::get(kLogTarget)
        ->warn("input for an unknown play session dropped id={} ev={}", id, quillory_base::json::write(ev));
    return;
  }
  if (!seen.first_for(id)) return;
  quillory_base::log::get(kLogTarget)
      ->info("first local input forwarded to the host id={} ev={}", id, quillory_base::json::write(ev));
}

}  // namespace quillory::util
