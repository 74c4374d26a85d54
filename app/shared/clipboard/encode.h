#pragma once

// The forms in which clipboard items cross the wire and the desktop: an
// image travels between peers as PNG and sits in the local clipboard as 8-bit
// RGBA; a file list sits in selections and drags as "text/uri-list" or
// "x-special/gnome-copied-files" text, both made of file:// URIs.
//
//   auto png = encode::png_from_rgba(w, h, rgba, encode::kOfferPngMax);
//   auto image = encode::rgba_from_png(received);     // a peer's bytes, bounded
//   auto paths = encode::parse_uri_list(selection);   // local paths, never fails
//   std::string list = encode::uri_list(paths);       // "file:///a%20b\r\n…"
//
// Pure (no I/O, no state); any thread. The PNG functions are the clipboard's
// only PNG path; a peer's PNG is read by libpng alone, with its limits set
// before anything of the picture is allocated.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::clipboard::encode {

// The most pixels of an image either way (160,000,000 bytes of RGBA): a
// 10,000 × 4,000 picture, far above any screen, fits.
inline constexpr std::uint64_t kMaxPixels = 40'000'000;
// What one decode may allocate in all, the picture included: the pixels at
// their largest and 64 MiB for libpng's own rows, chunks and inflate state.
inline constexpr std::size_t kMaxDecodeAlloc = 4 * kMaxPixels + (64u << 20);
// The largest PNG of an image offer (16 MiB).
inline constexpr std::size_t kOfferPngMax = 16'777'216;

// zlib levels of the two encodings: the fast one first; the default one only
// when the fast one came out too large.
inline constexpr int kFastCompression = 1;
inline constexpr int kDefaultCompression = 6;

// An image decoded from PNG.
struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
  bool operator==(const Rgba&) const = default;
};

// `rgba` (width × height × 4 bytes) as an 8-bit RGBA PNG with adaptive row
// filtering, at most `max_png` bytes: encoded with kFastCompression, and again
// with kDefaultCompression when that is too large. Fails with "the image has
// a bad size (W×H)" for a zero side or more than kMaxPixels pixels, "the
// image data has a bad length" when the bytes do not match, libpng's own text
// when it fails, and "the image is larger than N MB as PNG" (N = max_png in
// whole MiB) when even the second encoding is too large.
std::expected<std::vector<std::uint8_t>, std::string> png_from_rgba(std::uint32_t width, std::uint32_t height,
                                                                    std::span<const std::uint8_t> rgba,
                                                                    std::size_t max_png);

// A PNG of any colour type and depth as 8-bit RGBA. Only PNG is tried: other
// bytes fail with libpng's text ("Not a PNG file"), as does a damaged file or
// one past the decoder's limits (kMaxPixels per side; kMaxDecodeAlloc in
// all, "Out of memory"); more than kMaxPixels pixels fails with "the image
// has too many pixels (W×H)" before the picture is allocated.
std::expected<Rgba, std::string> rgba_from_png(std::span<const std::uint8_t> png);

// The local paths of a "text/uri-list" or "x-special/gnome-copied-files"
// text, in line order, duplicates kept; lines that are not file:// URIs of
// this machine ("#" comments, "copy", "cut", other hosts, a bad %-escape) are
// skipped. The paths are bytes and need not be UTF-8.
std::vector<std::filesystem::path> parse_uri_list(std::string_view text);

// Each path's file_uri followed by CR LF.
std::string uri_list(const std::vector<std::filesystem::path>& paths);

// "copy", then for each path LF and its file_uri, without a final line break.
std::string gnome_copied_files(const std::vector<std::filesystem::path>& paths);

// "file://", a "/" when the path does not begin with one, then the path's
// bytes with everything but ASCII letters, digits, "-", ".", "_", "~" and "/"
// written as %XX (upper-case hex).
std::string file_uri(const std::filesystem::path& path);

}  // namespace quillory::clipboard::encode
