#pragma once

// Still pictures of the attached computer from the board's H.264 key frames:
// one key frame decoded on its own with a fresh OpenH264 decoder, cropped
// and area-averaged in YCbCr, and written as a baseline JPEG with the
// decoder's YCbCr unchanged (no RGB stage anywhere; limited-range video
// thus keeps its greyish black), with a 64 x 36 luma sample of the same
// region for telling whether the screen changed.
//
//   auto picture = shot::decode(*keyframe);                        // or "the keyframe gave no picture"
//   auto scaled = shot::scale(*picture, {0, 0, 1, 1}, 1280);       // 1920 x 1080 → 1280 x 720
//   auto jpeg = shot::encode(std::move(scaled));                   // quality 85, 4:2:0
//
// All of it is CPU-bound: callers run it away from the runtime's workers.
//
// Screen keeps a second stream of the board open while requests come and
// hands out the last key frame that arrived at or after a given instant:
//
//   auto screen = shot::Screen::create(board);
//   auto keyframe = co_await screen->keyframe_after(clock.now(), std::chrono::seconds(8));
//
// Thread-safety: the functions share no state and may run on any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "desktop_helper/linux/nanokvm/local.h"

namespace quillory_desktop_helper::linux::nanokvm::shot {

inline constexpr std::size_t kSampleWidth = 64, kSampleHeight = 36;
inline constexpr int kJpegQuality = 85;

// The decoder's planes, copied: 4:2:0, rows `y_stride` and `uv_stride` apart.
struct Picture {
  std::vector<std::uint8_t> y, u, v;
  std::size_t width = 0, height = 0;
  std::size_t y_stride = 0, uv_stride = 0;
};

// Left, top, width and height as fractions of the picture; {0, 0, 1, 1} is all of it.
struct Region {
  double left = 0, top = 0, width = 1, height = 1;
};

struct Scaled {
  std::vector<std::uint8_t> pixels;  // Y, Cb, Cr per pixel, rows top first
  std::vector<std::uint8_t> sample;  // kSampleWidth x kSampleHeight luma bytes
  std::size_t width = 0, height = 0;  // even, at least 2
};

struct Shot {
  std::vector<std::uint8_t> jpeg;
  std::vector<std::uint8_t> sample;
  std::uint32_t width = 0, height = 0;
};

// Source index ranges [first, second) of `count` output cells over `length`
// source units from `offset`, within `size`; each covers at least one index.
using Span = std::pair<std::size_t, std::size_t>;
std::vector<Span> spans(double offset, double length, std::size_t count, std::size_t size);

// One byte per (row span, column span): the average of the plane's bytes
// in the cell, halves rounded up.
std::vector<std::uint8_t> area_scale(std::span<const std::uint8_t> plane, std::size_t stride,
                                     std::span<const Span> columns, std::span<const Span> rows);

// The one picture of a key frame that carries its own parameter sets:
// "no H.264 decoder: …", "the keyframe does not decode: …" or "the keyframe
// gave no picture".
std::expected<Picture, std::string> decode(std::span<const std::uint8_t> keyframe);

// `region` of the picture at most `max_width` wide (never enlarged), even
// and at least 2 x 2, with its sample.
Scaled scale(const Picture& picture, const Region& region, std::uint32_t max_width);

// A baseline JFIF JPEG of `scaled`: "the JPEG encoder failed: …".
std::expected<Shot, std::string> encode(Scaled scaled);

// One key frame as the board sent it, shared by every request that gets it.
using Keyframe = std::shared_ptr<const std::vector<std::uint8_t>>;

// The key-frame source. Its reader task runs on the runtime of the request
// that started it, while requests keep coming (kKeep after the last one).
// Its lock is a leaf, held for short reads and writes only.
class Screen : public std::enable_shared_from_this<Screen> {
 public:
  static constexpr std::chrono::seconds kKeep{60};
  static constexpr std::chrono::seconds kSilence{5};
  static constexpr std::chrono::seconds kFirstBackoff{1};
  static constexpr std::chrono::seconds kMaxBackoff{8};

  static std::shared_ptr<Screen> create(std::shared_ptr<local::Local> board,
                                        quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  // The last key frame stored at or after `since` (an equal instant counts),
  // waiting up to `wait` for one: "The KVM has no picture of the screen: …"
  // when the reader recorded why, else "The KVM got no picture of the screen
  // in <whole seconds> s. Is the computer on, with its HDMI output connected
  // to the KVM?". Starts the reader on the awaiting runtime when none runs.
  boost::asio::awaitable<std::expected<Keyframe, std::string>> keyframe_after(
      quillory_base::rt::Clock::time_point since, quillory_base::rt::Clock::duration wait);

  // No request in the last kKeep.
  bool idle() const;

 private:
  Screen(std::shared_ptr<local::Local> board, quillory_base::rt::Clock& clock);
  static boost::asio::awaitable<void> read(std::shared_ptr<Screen> self);
  boost::asio::awaitable<void> read_stream(local::Stream& stream);
  void record_error(std::string text);

  const std::shared_ptr<local::Local> board_;
  quillory_base::rt::Clock& clock_;
  quillory_base::rt::WatchSender<std::uint64_t> changes_;
  mutable std::mutex mu_;  // leaf; guards below
  std::optional<std::string> last_error_;
  std::optional<quillory_base::rt::Clock::time_point> keep_until_;
  std::optional<std::pair<Keyframe, quillory_base::rt::Clock::time_point>> frame_;
  std::optional<quillory_base::rt::Task<void>> reader_;
  bool running_ = false;
};

inline constexpr const char kNoVideo[] = "the NanoKVM sends no video (no HDMI signal?)";

}  // namespace quillory_desktop_helper::linux::nanokvm::shot
