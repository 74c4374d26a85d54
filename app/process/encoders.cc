#include "app/process/encoders.h"

#include "base/proc/proc.h"
#include "base/text/text.h"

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

std::string encoders_text(const std::string& ffmpeg) {
  using quillory_base::proc::Stdio;
  quillory_base::proc::Command cmd(ffmpeg);
  cmd.args({"-hide_banner", "-encoders"}).stdin_from(Stdio::Null).stdout_to(Stdio::Pipe).stderr_to(Stdio::Null);
  auto child = quillory_base::proc::spawn(cmd);
  if (!child) return "";
  quillory_base::proc::LineReader lines(child->take_stdout());
  std::string text;
  while (auto line = lines.next_raw_line()) {
    if (!*line) break;
    text += **line;
    text += '\n';
  }
  (void)child->wait();
  return quillory_base::text::from_utf8_lossy(text);
}

}  // namespace quillory::process
