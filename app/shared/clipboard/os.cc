#include "app/shared/clipboard/os.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <thread>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/internal/log.h"
#include "app/shared/clipboard/os/linux.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "proto/wire.h"

namespace quillory::clipboard::os {

namespace {

using internal::logger;

// The local clipboard takes whatever the pixels encode to: no cap of its own.
constexpr std::size_t kNoPngCap = std::numeric_limits<std::size_t>::max();

// What the owner of the moment says it holds. An owner that does not answer
// TARGETS is asked for every target; one that does only for those it lists,
// since some owners serve their one item (an image) for any target asked.
class Offered {
 public:
  explicit Offered(Library& library) : names_(library.targets()) {}
  bool has(std::string_view target) const { return !names_ || std::ranges::find(*names_, target) != names_->end(); }

 private:
  std::optional<std::vector<std::string>> names_;
};

// The CLIPBOARD as `target` if the owner offers it; nothing on any failure.
std::optional<std::string> get(Library& library, const Offered& offered, std::string_view target) {
  if (!offered.has(target)) return std::nullopt;
  return library.get(target);
}

std::optional<std::string> get_text_of(Library& library, const Offered& offered) {
  auto got = get(library, offered, "UTF8_STRING");
  if (!got) got = get(library, offered, "text/plain;charset=utf-8");
  return got;
}

std::vector<std::filesystem::path> read_files(Library& library, const Offered& offered) {
  std::vector<std::filesystem::path> out;
  auto list = get(library, offered, "text/uri-list");
  if (!list) return out;
  for (const auto& path : encode::parse_uri_list(*list)) {
    auto stripped = strip_line_end(path);
    if (!stripped.empty()) out.push_back(std::move(stripped));
  }
  return out;
}

std::optional<std::string> read_text(Library& library, const Offered& offered) {
  auto got = get_text_of(library, offered);
  if (!got) return std::nullopt;
  return text::from_utf8_lossy(*got);
}

bool has_white_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (text::is_white_space(text::next_scalar(s, pos))) return true;
  return false;
}

// A text that may only name the image beside it: empty once trimmed, or one
// bare link.
bool held_back(const std::string& item) {
  const std::string_view trimmed = text::trim(item);
  if (trimmed.empty()) return true;
  return trimmed.size() >= 4 && trimmed.starts_with("http") && !has_white_space(trimmed);
}

// The big-endian width and height of a PNG's header, when it has one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png) {
  // Signature (8), chunk length and type (8), then width and height.
  constexpr std::size_t kSizeAt = 16;
  if (png.size() < kSizeAt + 8) return std::nullopt;
  const auto* at = reinterpret_cast<const std::uint8_t*>(png.data()) + kSizeAt;
  return std::pair{quillory_proto::wire::get_be32(at), quillory_proto::wire::get_be32(at + 4)};
}

// The clipboard's image, or nothing; `too_large` when it has too many pixels.
std::optional<Image> read_image(Library& library, const Offered& offered, bool& too_large) {
  auto png = get(library, offered, "image/png");
  if (!png) return std::nullopt;
  if (auto size = png_size(*png);
      size && static_cast<std::uint64_t>(size->first) * size->second > encode::kMaxPixels) {
    logger()->info("clipboard: the image has too many pixels, skipped (w: {}, h: {})", size->first, size->second);
    too_large = true;
    return std::nullopt;
  }
  auto rgba = encode::rgba_from_png(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
  if (!rgba) return std::nullopt;
  return Image{rgba->width, rgba->height, std::move(rgba->rgba)};
}

}  // namespace

std::expected<Library, std::string> Library::open(linux::Helpers& helpers) {
  if (!linux::display_reachable())
    return std::unexpected(std::string("no X display"));
  return Library(helpers);
}

std::optional<std::string> Library::get(std::string_view target) { return linux::read_target(target); }
std::optional<std::vector<std::string>> Library::targets() { return linux::read_targets(); }
std::expected<void, std::string> Library::set_text(std::string text) {
  return helpers_->set_text(std::move(text));
}
std::expected<void, std::string> Library::set_png(std::string png) {
  return helpers_->set_png(std::move(png));
}
std::expected<void, std::string> Library::set_files(const std::vector<std::filesystem::path>& paths) {
  return helpers_->set_files(paths);
}

std::filesystem::path strip_line_end(const std::filesystem::path& path) {
  std::string s = path.native();
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

std::optional<std::uint64_t> live_change_count(Clipboard& clipboard) {
  linux::Helpers& helpers = clipboard.helpers;
  auto count = helpers.change_count();
  if (!helpers.live()) return std::nullopt;
  return count;
}

bool change_watch_live(Clipboard& clipboard) { return clipboard.helpers.live(); }

std::optional<Content> read(Clipboard& clipboard, bool allow_image) {
  auto got = with_clipboard(clipboard, [&](Library& library) -> std::optional<Content> {
    const Offered offered(library);
    if (auto files = read_files(library, offered); !files.empty()) return Content(Files{std::move(files)});
    auto item = read_text(library, offered);
    if (item && !held_back(*item)) return Content(Text{std::move(*item)});
    if (allow_image) {
      bool too_large = false;
      auto image = read_image(library, offered, too_large);
      if (too_large) return std::nullopt;
      if (image) return Content(std::move(*image));
    }
    if (item && !item->empty()) return Content(Text{std::move(*item)});
    return std::nullopt;
  });
  return got ? std::move(*got) : std::nullopt;
}

std::expected<void, std::string> write_files(Clipboard& clipboard, const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return std::unexpected(std::string("no file"));
  auto done = with_clipboard(clipboard, [&](Library& library) { return library.set_files(paths); });
  if (!done) logger()->info("clipboard: the X11 file-list owner failed (e: {})", done.error());
  return done;
}

std::expected<void, std::string> write(Clipboard& clipboard, const Content& item) {
  if (const auto* t = std::get_if<Text>(&item))
    return with_clipboard(clipboard, [&](Library& library) { return library.set_text(t->text); });
  if (const auto* files = std::get_if<Files>(&item)) return write_files(clipboard, files->paths);
  const auto& image = std::get<Image>(item);
  auto png = encode::png_from_rgba(image.width, image.height, image.rgba, kNoPngCap);
  if (!png) return std::unexpected(png.error());
  return with_clipboard(clipboard,
                        [&](Library& library) { return library.set_png(std::string(png->begin(), png->end())); });
}

std::expected<std::optional<std::uint64_t>, std::string> write_counted(Clipboard& clipboard, const Content& item) {
  constexpr std::chrono::milliseconds kPoll{5};
  const std::optional<std::uint64_t> before = live_change_count(clipboard);
  if (auto written = write(clipboard, item); !written) return std::unexpected(std::move(written.error()));
  auto count = live_change_count(clipboard);
  for (auto waited = std::chrono::milliseconds(0); before && count && *count == *before && waited < kOwnChangeWait;
       waited += kPoll) {
    std::this_thread::sleep_for(kPoll);
    count = live_change_count(clipboard);
  }
  return count;
}

std::expected<std::string, std::string> get_text(Clipboard& clipboard) {
  return with_clipboard(clipboard, [](Library& library) -> std::expected<std::string, std::string> {
    auto got = get_text_of(library, Offered(library));
    if (!got) return std::unexpected(std::string(kNoText));
    return text::from_utf8_lossy(*got);
  });
}

std::expected<void, std::string> put_text(Clipboard& clipboard, const std::string& text) {
  return with_clipboard(clipboard, [&](Library& library) { return library.set_text(text); });
}

}  // namespace quillory::clipboard::os
