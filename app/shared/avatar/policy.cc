#include "app/shared/avatar/policy.h"

#include <string>
#include <vector>

#include "base/text/text.h"

namespace quillory::avatar::policy {
namespace {

constexpr std::string_view kFilePrefix = "file://";
constexpr std::string_view kImageKey = "Image=";

// The wallpaper candidates of one computation, looked up on first use.
class Candidates {
 public:
  explicit Candidates(const Sources& s) : s_(s) {}
  const std::vector<std::filesystem::path>& get() {
    if (!found_) found_ = wallpaper_candidates(s_);
    return *found_;
  }

 private:
  const Sources& s_;
  std::optional<std::vector<std::filesystem::path>> found_;
};

// The avatar of a decoded picture, or the ffmpeg thumbnail when no encoding
// fits the budget.
std::optional<Bytes> encoded_or_thumbnail(const Sources& s, const Image& image, Candidates& candidates) {
  if (auto bytes = encode_avatar(image)) return bytes;
  return wallpaper_via_ffmpeg(s, candidates.get());
}

}  // namespace

Mode mode_of(std::string_view setting) {
  if (setting == "anonymous") return Mode::Anonymous;
  if (setting == "wallpaper") return Mode::Wallpaper;
  return Mode::User;
}

std::optional<Bytes> resolve(const Sources& s, Mode mode) {
  if (mode == Mode::Anonymous) return std::nullopt;
  Candidates candidates(s);
  if (mode == Mode::User) {
    if (auto picture = account_image(s)) return encoded_or_thumbnail(s, *picture, candidates);
  }
  for (const auto& file : candidates.get()) {
    if (auto picture = load_image(file)) return encoded_or_thumbnail(s, *picture, candidates);
  }
  return wallpaper_via_ffmpeg(s, candidates.get());
}

std::optional<std::filesystem::path> kde_wallpaper(std::string_view text) {
  while (!text.empty()) {
    // The last line: what follows the last line feed (a final line feed ends
    // the line before it and leaves an empty last line).
    const auto feed = text.rfind('\n');
    std::string_view line = feed == std::string_view::npos ? text : text.substr(feed + 1);
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = quillory_base::text::trim(line);
    if (line.starts_with(kImageKey)) return file_uri_path(line.substr(kImageKey.size()));
  }
  return std::nullopt;
}

std::filesystem::path file_uri_path(std::string_view text) {
  if (text.starts_with(kFilePrefix)) text.remove_prefix(kFilePrefix.size());
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto high =
        i + 2 < text.size() && text[i] == '%' ? quillory_base::text::hex_value(text[i + 1]) : std::nullopt;
    const auto low = high ? quillory_base::text::hex_value(text[i + 2]) : std::nullopt;
    if (high && low) {
      bytes.push_back(static_cast<char>(*high * 16 + *low));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return std::filesystem::path(quillory_base::text::from_utf8_lossy(bytes));
}

}  // namespace quillory::avatar::policy
