#pragma once

// The session avatar: one small square picture that stands for this device's
// user (the account picture, a thumbnail of the desktop wallpaper, or none),
// shown in the side bar and sent to a host at the start of every play.
//
//   auto sources = avatar::Sources::of_process(state.private_tmp);
//   auto job = [sources, mode] { return avatar::avatar_png(sources, mode); };
//   auto bytes = co_await rt::spawn_blocking(std::move(job));     // never on the main thread
//   if (bytes) url = avatar::data_url(*bytes);                      // "data:image/png;base64,…"
//
//   // what a peer sent: dropped unless it is a small PNG or JPEG
//   if (auto url = avatar::received_data_url(msg.data)) emit("peer-avatar", …);
//
// The bytes are always one PNG or JPEG of exactly kSide × kSide pixels and at
// most kMaxBytes long; nothing else travels with them (a JPEG is told apart
// by its first two bytes). Every failure on the way (a missing variable, an
// unreadable or undecodable file, gsettings or ffmpeg missing, failing or
// hanging, an encoding over the budget) only moves on to the next source; the
// last gives "no avatar". Nothing is logged and nothing is cached between
// calls. The source order is avatar::policy::resolve (policy.h).
//
// Thread-safety: every function is pure or blocking work for the runtime's
// blocking pool (files, image codecs, child programs); none keeps state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared/private_tmp/private_tmp.h"

namespace quillory::avatar {

using Bytes = std::vector<std::uint8_t>;

// The picture is this many pixels wide and high.
inline constexpr std::uint32_t kSide = 96;
// Its encoded size at most: small enough to travel as one side message.
inline constexpr std::size_t kMaxBytes = 14'000;
// The JPEG qualities tried, in order, when the PNG is over kMaxBytes.
inline constexpr int kJpegQualities[] = {80, 60, 40};
// A received avatar larger than this is dropped: an honest peer sends at most
// kMaxBytes, and a data URL of anything bigger would only burden the UI.
inline constexpr std::size_t kMaxReceivedBytes = 64 * 1024;
// gsettings and ffmpeg are killed after this long, so a hanging helper holds
// the blocking-pool thread of the computation for a bounded time only.
inline constexpr std::chrono::milliseconds kChildLimit{20'000};
// Where the accounts service keeps each user's picture, named after the user.
inline constexpr char kAccountIcons[] = "/var/lib/AccountsService/icons";

// Image files larger than this are not decoded in-process (the ffmpeg
// thumbnail still may take them): an avatar never needs more.
inline constexpr std::size_t kMaxImageFile = 64u << 20;
// Decoded pictures above this many pixels are refused the same way: a 8K
// wallpaper fits, a decompression bomb does not.
inline constexpr std::uint64_t kMaxPixels = 40'000'000;

// What a computation reads and runs. of_process() fills it from this
// process's environment and the private temporary directory `tmp`, which
// must outlive it; tests point the parts at their own files and
// programs.
struct Sources {
  std::optional<std::string> user;            // $USER, else $LOGNAME
  std::optional<std::filesystem::path> home;  // $HOME
  std::filesystem::path icons_dir = kAccountIcons;
  std::string gsettings = "gsettings";
  std::string ffmpeg = "ffmpeg";  // of_process: the companion program, else the search path's
  std::chrono::milliseconds child_limit = kChildLimit;
  // A new empty file for the ffmpeg thumbnail; none when it cannot be made.
  // of_process: the private temporary folder's "avatar-<hex>.jpg".
  std::function<std::optional<std::filesystem::path>()> reserve_thumbnail;

  static Sources of_process(private_tmp::PrivateTmp& tmp,
                            const std::optional<std::filesystem::path>& resource_dir = std::nullopt);
};

// A decoded picture: width × height pixels of 8-bit RGBA, top row first.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The whole computation for the setting `mode` (policy::mode_of): the
// selection, decoding, encoding and the ffmpeg fallback. None: no avatar.
std::optional<Bytes> avatar_png(const Sources& sources, std::string_view mode);

// "data:" + MIME type + ";base64," + the standard, padded Base64 of `bytes`;
// the type is "image/jpeg" for at least two bytes starting 0xFF 0xD8, else
// "image/png" (also for no bytes or one).
std::string data_url(std::span<const std::uint8_t> bytes);

// What a receiver shows of an Avatar from a peer: its data_url, or none when
// it is longer than kMaxReceivedBytes or starts like neither a PNG (its
// 8-byte signature) nor a JPEG (0xFF 0xD8), so that no other content and no
// oversized text reaches the UI as a picture.
std::optional<std::string> received_data_url(std::span<const std::uint8_t> bytes);

// The account picture: the file named after `user` in `icons_dir`, then
// ".face", then ".face.icon" in `home`; the first that reads and decodes.
std::optional<Image> account_image(const Sources& sources);

// The wallpaper files to try, in order: the last "Image=" of Plasma's
// desktop configuration below `home`, then GNOME's picture-uri and
// picture-uri-dark from gsettings (exit status 0 only; neither when gsettings
// cannot start); only those that are existing regular files.
std::vector<std::filesystem::path> wallpaper_candidates(const Sources& sources);

// The file's picture, by its content (PNG or JPEG); none on any read or
// decode error, for other formats and for files or pictures over the limits
// above.
std::optional<Image> load_image(const std::filesystem::path& path);
// The same for bytes in memory.
std::optional<Image> decode_image(std::span<const std::uint8_t> bytes);

// The picture scaled, keeping its aspect ratio, with a 3-lobe Lanczos filter
// to the smallest size that covers side × side, and its centre cropped to
// exactly side × side. An empty picture gives an empty one.
Image cover_square(const Image& image, std::uint32_t side);
// PNG of an RGBA picture; none when libpng refuses it.
std::optional<Bytes> encode_png(const Image& image);
// Baseline JPEG of the picture with its alpha dropped, at `quality` (1-100).
std::optional<Bytes> encode_jpeg(const Image& image, int quality);

// cover_square to kSide, then the PNG if it is at most kMaxBytes, else the
// first JPEG of kJpegQualities that is; none when nothing fits.
std::optional<Bytes> encode_avatar(const Image& image);

// The thumbnail made by ffmpeg from the first candidate it can read: each is
// tried at "-q:v" 6 and then 14, and a result counts when it is 2 to
// kMaxBytes long and starts 0xFF 0xD8. ffmpeg runs with its standard input on
// the null device and "-nostdin", the candidate named as "file:" and its
// absolute path (so no name is taken for an option or another protocol), and
// is killed after child_limit. The reserved file is removed in every case.
std::optional<Bytes> wallpaper_via_ffmpeg(const Sources& sources,
                                          const std::vector<std::filesystem::path>& candidates);

}  // namespace quillory::avatar
