#pragma once

// Which picture becomes the avatar, and the two text readers of wallpaper
// settings it needs.
//
//   auto mode = avatar::policy::mode_of(config.avatar_mode);   // "anonymous", "wallpaper", else User
//   auto bytes = avatar::policy::resolve(sources, mode);       // blocking pool
//   avatar::policy::file_uri_path("file:///home/a/My%20Pic.jpg")   // "/home/a/My Pic.jpg"
//
// Thread-safety: mode_of, kde_wallpaper and file_uri_path are pure; resolve
// is blocking work (see avatar.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/shared/avatar/avatar.h"

namespace quillory::avatar::policy {

enum class Mode : std::uint8_t {
  User,       // the account picture, else the wallpaper
  Wallpaper,  // the wallpaper only
  Anonymous,  // no avatar
};

// "anonymous" and "wallpaper" exactly; anything else (also "Anonymous") is User.
Mode mode_of(std::string_view setting);

// The source order: nothing for Anonymous; for User the account picture
// when there is one; otherwise the first wallpaper candidate that decodes.
// What was found is encoded (encode_avatar); when nothing decodes, or the
// encoding fits no budget, the ffmpeg thumbnail of the wallpaper candidates
// is the answer (so an account picture that cannot be encoded falls back to
// the wallpaper, not to another account picture). The candidates are looked
// up at most once, and only when needed.
std::optional<Bytes> resolve(const Sources& sources, Mode mode);

// The wallpaper named by a Plasma desktop configuration: of its lines, from
// the last one backwards, each without its line end (LF or CR LF) and
// trimmed of white space, the first that starts with "Image=" gives the text
// after it through file_uri_path. None without such a line.
std::optional<std::filesystem::path> kde_wallpaper(std::string_view config_text);

// A file URI or a plain path as a path: "file://" dropped, then every "%"
// with two hex digits (either case) decoded to its byte, every other byte
// kept (also a "%" without two hex digits after it); the bytes as UTF-8,
// invalid sequences replaced by U+FFFD. "file://" alone gives an empty path.
std::filesystem::path file_uri_path(std::string_view text);

}  // namespace quillory::avatar::policy
