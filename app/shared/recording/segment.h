#pragma once

// Where the segments of a recording go. The recorder (recorder.h) decides
// when a segment opens and what goes in it, and muxes it into a transport
// stream; a SegmentOutput makes the file that stream goes to, and its
// SegmentFile takes the bytes and judges the file at the end.
//
//   auto file = output.open({.folder = dir, .base_name = "Quillory Office 2024-03-01 14-05-09",
//                            .number = 2, .codec = stream::Codec::H264, .audio = true});
//   if (!file) return fail(file.error());        // the whole message, e.g. "no file for the recording: …"
//   (*file)->write(ts_bytes);
//   if (auto bad = (*file)->finish()) log_bad(*bad);
//
// ts_file.h writes the transport stream itself to files. A SegmentOutput may
// be shared by recordings; each SegmentFile is used by its recorder thread
// alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/shared/recording/stream.h"
#include "base/proc/proc.h"

namespace quillory::recording::recorder {

// One output file of a recording.
class SegmentFile {
 public:
  virtual ~SegmentFile() = default;
  // The file's path, fixed when it was opened.
  virtual const std::filesystem::path& path() const = 0;
  // Takes the next transport-stream bytes; the I/O error's text when they
  // cannot be written (the recording then stops).
  virtual std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
  // What the writer itself reported about the file so far ("" when nothing),
  // added to the message a failed write ends the recording with.
  virtual std::string error_text() const = 0;
  // Ends the file (every byte written, the file closed) and judges it:
  // nothing when the file is good, else why it is not. Called once.
  virtual std::optional<std::string> finish() = 0;
};

// What a segment is opened with.
struct SegmentRequest {
  std::filesystem::path folder;
  std::string base_name;
  std::uint32_t number = 1;  // 1 for the first segment of the recording
  stream::Codec codec = stream::Codec::H264;
  bool audio = false;  // the file has an audio track
};

// Makes the segment files of recordings.
class SegmentOutput {
 public:
  virtual ~SegmentOutput() = default;
  // A new file for the segment, or the message that ends the recording.
  virtual std::expected<std::unique_ptr<SegmentFile>, std::string> open(const SegmentRequest& request) = 0;
};

// The file name of segment `number`: "{base}.{extension}" for the first,
// "{base} part {number}.{extension}" for later ones.
std::string segment_file_name(const std::string& base_name, std::uint32_t number, const std::string& extension);

// A file reserved for a segment, created empty and open for writing.
struct ReservedFile {
  std::filesystem::path path;
  quillory_base::proc::Fd fd;
};

// Creates `name` in `folder` exclusively (mode 0666 before the umask); when
// it exists, "{stem} ({i}){extension}" for i = 2 … 999. Never replaces a
// file. The error is "no free file name" when all are taken, else the
// system's text of the failure.
std::expected<ReservedFile, std::string> reserve_file(const std::filesystem::path& folder, const std::string& name);

// Bytes gathered in memory and written to a descriptor (a file or a pipe) in
// large pieces. The first write error sticks: later calls fail with its
// text. Blocking; one thread.
class FdWriter {
 public:
  // Bytes gathered before each write to the descriptor.
  static constexpr std::size_t kCapacity = 256 * 1024;
  // The error of a descriptor that took nothing for the stall limit.
  static constexpr char kStalled[] = "the output takes no more bytes";

  // With a `stall_limit`, `fd` is made non-blocking and a write that cannot
  // move a byte for that long fails with kStalled: a reader that stopped
  // reading (a hung child) cannot hold the writer for ever.
  explicit FdWriter(quillory_base::proc::Fd fd, std::optional<std::chrono::milliseconds> stall_limit = std::nullopt);

  // Takes `bytes`, writing out what was gathered when they would not fit;
  // pieces of kCapacity or more go out directly.
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  // Writes out what was gathered.
  std::expected<void, std::string> flush();
  // Flushes and closes the descriptor; the first error of either.
  std::expected<void, std::string> close();

 private:
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);

  quillory_base::proc::Fd fd_;
  std::optional<std::chrono::milliseconds> stall_limit_;
  std::vector<std::uint8_t> buffer_;
  std::optional<std::string> broken_;  // the first write error; later writes fail with it
};

}  // namespace quillory::recording::recorder
