#include "app/shell/utility_commands/encoders.h"

#include <algorithm>
#include <optional>

#include "app/shared/process/encoders.h"
#include "app/shared/process/gst_encoders.h"
#include "app/shared/process/process.h"
#include "app/shell/utility_commands/internal/bodies.h"
#include "base/rt/runtime.h"
#include "core/pipeline/types.h"

namespace quillory::utility_commands {

std::vector<std::string> encoder_families(std::string_view encoders_text, const std::vector<std::string>& gst_families) {
  std::vector<std::string> names;
  for (auto e : quillory_core::pipeline::detect(encoders_text)) names.emplace_back(quillory_core::pipeline::wire_id(e));
  for (const auto& f : gst_families)
    if (std::find(names.begin(), names.end(), f) == names.end()) names.push_back(f);
  return names;
}

std::vector<std::string> available_encoders(const std::string& ffmpeg, const std::vector<std::string>& gst_families,
                                            std::chrono::milliseconds limit) {
  return encoder_families(process::encoders_text(ffmpeg, limit), gst_families);
}

void install_encoder_commands(commands::Dispatcher& d) {
  d.set_async("available_encoders", [](Call) -> Async {
    auto job = [] {
      std::vector<std::string> gst;
      for (const auto& e : process::validated_gst_encoders())
        gst.emplace_back(quillory_core::pipeline::wire_id(e.family));
      return available_encoders(process::bundled_bin(std::nullopt, "ffmpeg"), gst);
    };
    auto names = co_await quillory_base::rt::spawn_blocking(std::move(job));
    co_return commands::ok(names);
  });
}

}  // namespace quillory::utility_commands
