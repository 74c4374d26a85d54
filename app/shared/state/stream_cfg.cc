#include "app/shared/state/stream_cfg.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::state {

namespace {

constexpr std::uint32_t kMinSide = 2;
constexpr std::uint32_t kMaxSide = 8192;
constexpr std::uint32_t kMaxFps = 240;
constexpr std::uint32_t kMinKbps = 100;
constexpr std::uint32_t kMaxKbps = 100000;

constexpr std::array<std::string_view, 10> kEncoders{"auto", "software", "nvenc", "vaapi", "qsv",
                                                     "amf", "rkmpp", "vulkan", "videotoolbox", "mediafoundation"};
constexpr std::array<std::string_view, 6> kCaptures{"auto", "x11grab", "kmsgrab", "gdigrab", "ddagrab",
                                                    "avfoundation"};

bool side_ok(std::uint32_t v) { return v >= kMinSide && v <= kMaxSide && v % 2 == 0; }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, const std::string& v) {
  return std::find(names.begin(), names.end(), v) != names.end();
}

}  // namespace

std::string default_display() {
  const auto d = quillory_base::sys::env("DISPLAY");
  if (!d || !quillory_base::text::is_valid_utf8(*d)) return ":0.0";
  return std::string(*d);
}

std::optional<std::string> StreamCfg::validate() const {
  if (!side_ok(width) || !side_ok(height)) return "Stream dimensions must be even numbers from 2 to 8192";
  if (fps < 1 || fps > kMaxFps || bitrate_kbps < kMinKbps || bitrate_kbps > kMaxKbps)
    return "Invalid stream frame rate or bitrate";
  if (!one_of(kEncoders, encoder)) return "Unknown stream encoder";
  if (!one_of(kCaptures, capture)) return "Unknown capture backend";
  return std::nullopt;
}

}  // namespace quillory::state
