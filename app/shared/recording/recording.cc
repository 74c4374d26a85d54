#include "app/shared/recording/recording.h"

#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::recording {
namespace {

std::optional<fs::path> env_path(const char* name) {
  auto v = quillory_base::sys::env(name);
  if (!v || v->empty()) return std::nullopt;
  return fs::path(std::string(*v));
}

// The value of `XDG_VIDEOS_DIR="…"` in user-dirs.dirs: "$HOME/…" or an
// absolute path, with backslash escapes; nothing for any other form.
std::optional<fs::path> configured_videos(const fs::path& home) {
  const auto config = env_path("XDG_CONFIG_HOME").value_or(home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  constexpr std::string_view kKey = "XDG_VIDEOS_DIR";
  std::optional<fs::path> found;
  for (std::string line; std::getline(in, line);) {
    std::string_view rest = text::trim_ascii(line);
    if (!rest.starts_with(kKey)) continue;
    rest = text::trim_ascii_start(rest.substr(kKey.size()));
    if (!rest.starts_with('=')) continue;
    rest = text::trim_ascii(rest.substr(1));
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
    rest = rest.substr(1, rest.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      value += rest[i];
    }
    if (value.starts_with("$HOME/")) {
      found = home / value.substr(6);
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  return found;
}

bool replaced_by_dash(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

bool bidi_format(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The characters mapped, then white-space runs made one space, ends trimmed.
std::string mapped_and_collapsed(std::string_view name) {
  const std::string valid = text::from_utf8_lossy(name);
  std::string out;
  bool space = false;
  for (std::size_t pos = 0; pos < valid.size();) {
    char32_t c = text::next_scalar(valid, pos);
    if (bidi_format(c)) continue;
    if (replaced_by_dash(c)) c = '-';
    if (text::is_control(c)) c = ' ';
    if (text::is_white_space(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    text::append_utf8(out, c);
  }
  return out;
}

std::string_view trim_dots_and_spaces(std::string_view s) {
  const auto first = s.find_first_not_of(". ");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(". ") - first + 1);
}

}  // namespace

fs::path folder() {
  std::optional<fs::path> home = env_path("HOME");
  if (!home) home = env_path("USERPROFILE");
  std::optional<fs::path> videos = home ? configured_videos(*home) : std::nullopt;
  if (!videos) {
    std::error_code ec;
    const fs::path base = home ? *home : fs::temp_directory_path(ec);
    videos = (ec ? fs::path("/tmp") : base) / "Videos";
  }
  return *videos / "Quillory";
}

std::string safe_name(std::string_view name) {
  const std::string collapsed = mapped_and_collapsed(name);
  const std::string_view cut = text::truncate_scalars(collapsed, kSafeNameLength);
  const std::string_view trimmed = trim_dots_and_spaces(cut);
  return trimmed.empty() ? std::string("session") : std::string(trimmed);
}

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

std::string base_name(std::string_view peer_name, const std::tm& local_time) {
  char when[32];
  const std::size_t n = std::strftime(when, sizeof when, "%Y-%m-%d %H-%M-%S", &local_time);
  return fmt::format("Quillory {} {}", safe_name(peer_name), std::string_view(when, n));
}

std::expected<void, std::string> reveal(const fs::path& path, const fs::path& recordings,
                                        const std::function<void(const fs::path&)>& open) {
  if (path.parent_path() != recordings && path != recordings) return std::unexpected(kNotInFolder);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) fs::create_directories(recordings, ec);
  // Either way the folder is what is shown: a file's parent is the folder.
  open(recordings);
  return {};
}

}  // namespace quillory::recording
