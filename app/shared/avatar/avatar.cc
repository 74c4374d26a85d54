#include "app/shared/avatar/avatar.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "app/shared/avatar/policy.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "app/shared/process/probe.h"
#include "app/shared/process/process.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::avatar {
namespace {

using quillory_base::proc::Command;
using quillory_base::proc::Stdio;

// Plasma's desktop configuration below the home folder.
constexpr char kPlasmaConfig[] = ".config/plasma-org.kde.plasma.desktop-appletsrc";
// Larger configuration files are not read: a real one is a few kilobytes.
constexpr std::uintmax_t kMaxConfigFile = 4u << 20;
// GNOME's two wallpaper keys, light first.
constexpr const char* kGnomeKeys[] = {"picture-uri", "picture-uri-dark"};
// The two -q:v levels of the ffmpeg thumbnail: good, then small.
constexpr const char* kFfmpegQualities[] = {"6", "14"};

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool is_jpeg(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

bool is_png(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= std::size(kPngSignature) &&
         std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin());
}

std::optional<std::string> env_text(const char* name) {
  auto v = quillory_base::sys::env(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// The whole file when it is a regular file of at most `limit` bytes.
std::optional<std::string> read_small(const fs::path& path, std::uintmax_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string text(size, '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return text;
}

std::optional<fs::path> plasma_wallpaper(const Sources& s) {
  if (!s.home) return std::nullopt;
  auto text = read_small(*s.home / kPlasmaConfig, kMaxConfigFile);
  if (!text || !quillory_base::text::is_valid_utf8(*text)) return std::nullopt;
  return policy::kde_wallpaper(*text);
}

// What gsettings says of one wallpaper key; Start when it could not run.
enum class Asked { Answered, NoValue, Start };

Asked gnome_wallpaper(const Sources& s, const char* key, std::vector<fs::path>& out) {
  Command cmd(s.gsettings);
  cmd.args({"get", "org.gnome.desktop.background", key});
  auto ran = process::run_captured(std::move(cmd), s.child_limit);
  if (!ran) return ran.error().kind == process::RunError::Kind::Start ? Asked::Start : Asked::NoValue;
  if (!ran->status.success()) return Asked::NoValue;
  const std::string printed = quillory_base::text::from_utf8_lossy(ran->out);
  std::string_view value = quillory_base::text::trim(printed);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  out.push_back(policy::file_uri_path(value));
  return Asked::Answered;
}

std::vector<std::string> ffmpeg_args(const fs::path& input, const fs::path& output, const char* quality) {
  const std::string side = std::to_string(kSide);
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-y",
          "-i",
          "file:" + input.string(),
          "-vf",
          "scale=" + side + ":" + side + ":force_original_aspect_ratio=increase,crop=" + side + ":" + side,
          "-frames:v",
          "1",
          "-q:v",
          quality,
          output.string()};
}

// The thumbnail file when ffmpeg made an acceptable one.
std::optional<Bytes> ffmpeg_once(const Sources& s, const fs::path& input, const fs::path& output,
                                 const char* quality) {
  Command cmd(s.ffmpeg);
  cmd.args(ffmpeg_args(input, output, quality)).stdin_from(Stdio::Null);
  if (!process::probe_ok(cmd, s.child_limit)) return std::nullopt;
  auto text = read_small(output, kMaxBytes);
  if (!text) return std::nullopt;
  Bytes bytes(text->begin(), text->end());
  if (bytes.size() < 2 || !is_jpeg(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

Sources Sources::of_process(private_tmp::PrivateTmp& tmp,
                            const std::optional<std::filesystem::path>& resource_dir) {
  Sources s;
  s.user = env_text("USER");
  if (!s.user) s.user = env_text("LOGNAME");
  if (auto home = env_text("HOME")) s.home = fs::path(*home);
  s.ffmpeg = process::bundled_bin(resource_dir, "ffmpeg");
  s.reserve_thumbnail = [&tmp]() -> std::optional<fs::path> {
    auto made = tmp.reserve("avatar", "jpg");
    if (!made) return std::nullopt;
    return std::move(*made);
  };
  return s;
}

std::optional<Bytes> avatar_png(const Sources& sources, std::string_view mode) {
  return policy::resolve(sources, policy::mode_of(mode));
}

std::string data_url(std::span<const std::uint8_t> bytes) {
  const char* type = is_jpeg(bytes) ? "image/jpeg" : "image/png";
  return std::string("data:") + type + ";base64," + quillory_base::text::base64(bytes);
}

std::optional<std::string> received_data_url(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxReceivedBytes || !(is_png(bytes) || is_jpeg(bytes))) return std::nullopt;
  return data_url(bytes);
}

std::optional<Image> account_image(const Sources& s) {
  std::vector<fs::path> files;
  if (s.user) files.push_back(s.icons_dir / *s.user);
  if (s.home) {
    files.push_back(*s.home / ".face");
    files.push_back(*s.home / ".face.icon");
  }
  for (const auto& f : files) {
    if (auto image = load_image(f)) return image;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> wallpaper_candidates(const Sources& s) {
  std::vector<fs::path> found;
  if (auto plasma = plasma_wallpaper(s)) found.push_back(std::move(*plasma));
  for (const char* key : kGnomeKeys) {
    if (gnome_wallpaper(s, key, found) == Asked::Start) break;  // not there: the other key would fail alike
  }
  std::vector<fs::path> files;
  for (auto& f : found) {
    std::error_code ec;
    if (fs::is_regular_file(f, ec)) files.push_back(std::move(f));
  }
  return files;
}

std::optional<Bytes> wallpaper_via_ffmpeg(const Sources& s,
                                          const std::vector<std::filesystem::path>& candidates) {
  if (candidates.empty() || !s.reserve_thumbnail) return std::nullopt;
  auto reserved = s.reserve_thumbnail();
  if (!reserved) return std::nullopt;
  const private_tmp::TempFile output(std::move(*reserved));  // removed however the computation ends
  for (const auto& candidate : candidates) {
    std::error_code ec;
    const fs::path input = fs::absolute(candidate, ec);
    if (ec) continue;
    for (const char* quality : kFfmpegQualities) {
      if (auto thumb = ffmpeg_once(s, input, output.path(), quality)) return thumb;
    }
  }
  return std::nullopt;
}

}  // namespace quillory::avatar
