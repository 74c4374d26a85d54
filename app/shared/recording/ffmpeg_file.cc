#include "app/shared/recording/ffmpeg_file.h"

#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/proc/owned.h"
#include "base/proc/proc.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::recording::recorder {
namespace {

// The last lines a child wrote to its standard error, shared between the
// thread that reads them and the recorder thread.
class StderrTail {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    if (lines_.size() == FfmpegFiles::kTailLines) lines_.pop_front();
    lines_.push_back(std::move(line));
  }
  std::string joined() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& line : lines_) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;  // leaf lock, guards lines_
  std::deque<std::string> lines_;
};

class FfmpegFile final : public SegmentFile {
 public:
  FfmpegFile(std::filesystem::path path, proc::OwnedChild child, std::chrono::milliseconds exit_wait)
      : path_(std::move(path)),
        exit_wait_(exit_wait),
        has_input_(static_cast<bool>(child.get().stdin_pipe())),
        child_(std::move(child)),
        writer_(std::move(child_.get().stdin_pipe()), exit_wait) {}

  // Starts the reader of the child's standard error; the thread's error when
  // it cannot start.
  std::expected<void, std::string> start_reader(proc::Fd stderr_fd) {
    try {
      auto fd = std::make_shared<proc::Fd>(std::move(stderr_fd));
      reader_ = rt::Thread("rec-ffmpeg-err", [tail = tail_, fd] {
        proc::LineReader lines(std::move(*fd));
        // The tail ends at the first line that is not text; the rest is
        // still read, so that ffmpeg never blocks on a full pipe.
        bool text = true;
        for (;;) {
          auto line = lines.next_raw_line();
          if (!line || !*line) return;  // end of stream or a read error
          text = text && quillory_base::text::is_valid_utf8(**line);
          if (text) tail->add(std::move(**line));
        }
      });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

  const std::filesystem::path& path() const override { return path_; }

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (!has_input_) return std::unexpected("ffmpeg has no input");
    return writer_.write(bytes);
  }

  std::string error_text() const override { return tail_->joined(); }

  std::optional<std::string> finish() override {
    // End the input, so that ffmpeg writes the index and exits.
    (void)writer_.close();
    const bool good = wait_for_exit();
    // Its standard error closes when it is gone: all it said is in the tail.
    reader_.join();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    if (good && !ec && size > 0) return std::nullopt;
    const std::string said = tail_->joined();
    return said.empty() ? std::string("ffmpeg did not write the file") : said;
  }

 private:
  // True when the child exited with status 0 within the wait; a child still
  // running then is killed and reaped.
  bool wait_for_exit() {
    proc::probe::Pending pending(std::move(child_));
    auto status = proc::probe::wait(pending, std::chrono::steady_clock::now() + exit_wait_, FfmpegFiles::kExitPoll);
    return status && *status && (*status)->success();
  }

  // Dropped unfinished, the file goes in reverse order: the input closes,
  // the child is killed and reaped, and then the reader, which sees the end
  // of the child's standard error, is joined.
  rt::Thread reader_;
  std::shared_ptr<StderrTail> tail_ = std::make_shared<StderrTail>();
  std::filesystem::path path_;
  std::chrono::milliseconds exit_wait_;
  bool has_input_;
  proc::OwnedChild child_;
  FdWriter writer_;
};

}  // namespace

std::vector<std::string> ffmpeg_arguments(stream::Codec codec, const std::filesystem::path& path) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-f", "mpegts", "-i", "pipe:0",
                                "-map",         "0",         "-c",    "copy"};
  if (codec == stream::Codec::H265) args.insert(args.end(), {"-tag:v", "hvc1"});
  // Lets the MP4 muxer take streams it marks experimental; the 5.1 here
  // copies H.264, HEVC and Opus without it, builds before it refused Opus.
  args.insert(args.end(), {"-strict", "experimental", "-f", "mp4", "-y", path.string()});
  return args;
}

std::expected<std::unique_ptr<SegmentFile>, std::string> FfmpegFiles::open(const SegmentRequest& request) {
  // Reserve the name: ffmpeg replaces the empty file later.
  auto reserved = reserve_file(request.folder, segment_file_name(request.base_name, request.number, "mp4"));
  if (!reserved) return std::unexpected(fmt::format("no file for the recording: {}", reserved.error()));
  const std::filesystem::path path = std::move(reserved->path);
  reserved->fd.reset();
  const auto drop_file = [&path] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };

  proc::Command cmd(program_);
  cmd.args(ffmpeg_arguments(request.codec, path))
      .stdin_from(proc::Stdio::Pipe)
      .stdout_to(proc::Stdio::Null)
      .stderr_to(proc::Stdio::Pipe)
      .die_with_parent();
  auto child = proc::OwnedChild::spawn(cmd);
  if (!child) {
    drop_file();
    return std::unexpected(fmt::format("ffmpeg did not start: {}", child.error()));
  }
  proc::Fd stderr_fd = child->get().take_stderr();
  auto file = std::make_unique<FfmpegFile>(path, std::move(*child), exit_wait_);
  if (auto started = file->start_reader(std::move(stderr_fd)); !started) {
    file.reset();  // kills and reaps the child
    drop_file();
    return std::unexpected(fmt::format("ffmpeg did not start: {}", started.error()));
  }
  return file;
}

}  // namespace quillory::recording::recorder
