#pragma once

// Segment files written by ffmpeg: each segment's transport stream goes into
// an ffmpeg child on its standard input, which copies the streams into an
// MP4 file without decoding them ("{base}.mp4", "{base} part 2.mp4", …).
//
//   options.output = std::make_shared<recorder::FfmpegFiles>(process::bundled_bin(dir, "ffmpeg"));
//
// Open errors read "no file for the recording: …" (no free name, or the
// file cannot be created) or "ffmpeg did not start: …" (the reserved file is
// then deleted). While it runs, the last lines ffmpeg wrote to its standard
// error are kept (error_text()). A finished file is good when ffmpeg exited
// with status 0 and left a file that is not empty; otherwise its verdict is
// what ffmpeg said, or "ffmpeg did not write the file" when it said nothing.
// An ffmpeg that has not exited `exit_wait` after its input closed is killed
// and judged the same way.
//
// Threads: a SegmentFile is used by its recorder thread; it owns one thread
// that reads ffmpeg's standard error until ffmpeg closes it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/shared/recording/segment.h"

namespace quillory::recording::recorder {

class FfmpegFiles final : public SegmentOutput {
 public:
  // ffmpeg writes the MP4 index after its input ended; a long recording
  // takes a moment, a hung child must not hold the recording forever.
  static constexpr std::chrono::milliseconds kExitWait{20'000};
  // How often the child's exit is looked at while it finishes.
  static constexpr std::chrono::milliseconds kExitPoll{20};
  // Lines of ffmpeg's standard error kept for the error text.
  static constexpr std::size_t kTailLines = 8;

  // `program`: the ffmpeg to run (a path, or a name looked up in PATH).
  explicit FfmpegFiles(std::string program = "ffmpeg", std::chrono::milliseconds exit_wait = kExitWait)
      : program_(std::move(program)), exit_wait_(exit_wait) {}

  std::expected<std::unique_ptr<SegmentFile>, std::string> open(const SegmentRequest& request) override;

 private:
  std::string program_;
  std::chrono::milliseconds exit_wait_;
};

// The arguments ffmpeg runs with to copy a transport stream from its standard
// input into the MP4 file `path`; HEVC is tagged "hvc1", the tag players
// expect of an MP4.
std::vector<std::string> ffmpeg_arguments(stream::Codec codec, const std::filesystem::path& path);

}  // namespace quillory::recording::recorder
