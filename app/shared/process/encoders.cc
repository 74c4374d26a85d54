#include "app/shared/process/encoders.h"

#include "app/shared/process/probe.h"

namespace quillory::process {

using quillory_core::pipeline::HwEncoder;

HwEncoder encoder_from_str(std::string_view s) {
  struct Name {
    std::string_view text;
    HwEncoder e;
  };
  static constexpr Name kNames[] = {
      {"nvenc", HwEncoder::Nvenc},       {"amf", HwEncoder::Amf},
      {"vaapi", HwEncoder::Vaapi},       {"qsv", HwEncoder::Qsv},
      {"quicksync", HwEncoder::Qsv},     {"videotoolbox", HwEncoder::VideoToolbox},
      {"vulkan", HwEncoder::Vulkan},     {"mediafoundation", HwEncoder::MediaFoundation},
      {"mf", HwEncoder::MediaFoundation}, {"rkmpp", HwEncoder::Rkmpp},
      {"software", HwEncoder::Software},
  };
  for (const auto& n : kNames)
    if (n.text == s) return n.e;
  return HwEncoder::Auto;
}

std::string encoders_text(const std::string& ffmpeg, std::chrono::milliseconds limit) {
  Command cmd(ffmpeg);
  cmd.args({"-hide_banner", "-encoders"});
  return run_for_output(std::move(cmd), limit);
}

}  // namespace quillory::process
