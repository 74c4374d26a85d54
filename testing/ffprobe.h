#pragma once

// What ffprobe and ffmpeg make of a media file, for tests that check files a
// component wrote: its programs and streams, the frames of its video when
// decoded, and what ffmpeg's demuxer complains of while reading it.
//
//   auto streams = quillory_testing::probe_streams(file);   // {{0x100, "h264", 1}, {0x101, "opus", 1}}
//   EXPECT_EQ(quillory_testing::count_video_frames(file), 30);
//   EXPECT_EQ(quillory_testing::demux_complaints(file), "");
//
// Each runs the program to its end; errors give empty results. Thread: any.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/proc/proc.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory_testing {

// Runs a program with its standard streams on /dev/null: true when it ran
// and exited with status 0. A program that forks a copy to serve on (xclip
// -i) is done when its first process exits.
inline bool program_succeeds(const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd(program);
  cmd.args(args).stdin_from(proc::Stdio::Null).stdout_to(proc::Stdio::Null).stderr_to(proc::Stdio::Null);
  auto child = proc::spawn(cmd);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

// Standard output (or, with `from_stderr`, standard error) of a program.
inline std::string program_output(const std::string& program, const std::vector<std::string>& args,
                                  bool from_stderr = false) {
  proc::Command cmd(program);
  cmd.args(args).stdin_from(proc::Stdio::Null).die_with_parent();
  if (from_stderr) {
    cmd.stdout_to(proc::Stdio::Null).stderr_to(proc::Stdio::Pipe);
  } else {
    cmd.stdout_to(proc::Stdio::Pipe).stderr_to(proc::Stdio::Null);
  }
  auto child = proc::spawn(cmd);
  if (!child) return "";
  proc::Fd fd = from_stderr ? child->take_stderr() : child->take_stdout();
  std::string out = sys::read_to_end(fd.get(), std::numeric_limits<std::size_t>::max()).value_or("");
  (void)child->wait();
  return out;
}

struct ProbedStream {
  int id = 0;  // the PID in a transport stream
  std::string codec;
  int program = 0;
  bool operator==(const ProbedStream&) const = default;
};

// The streams of each program of `file`, in ffprobe's order.
inline std::vector<ProbedStream> probe_streams(const std::filesystem::path& file) {
  const std::string text = program_output(
      "ffprobe", {"-v", "error", "-show_entries", "program=program_id:stream=id,codec_name", "-of", "json", file.string()});
  std::vector<ProbedStream> out;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.contains("programs")) return out;
  for (const auto& p : j["programs"]) {
    for (const auto& s : p.value("streams", nlohmann::json::array())) {
      out.push_back({static_cast<int>(std::stol(s.value("id", "0"), nullptr, 16)), s.value("codec_name", ""),
                     p.value("program_id", 0)});
    }
  }
  return out;
}

// How many frames decoding the first video stream of `file` gives; -1 when
// ffprobe fails.
inline int count_video_frames(const std::filesystem::path& file) {
  const std::string text = program_output("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                      "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                                      file.string()});
  try {
    return std::stoi(text);
  } catch (...) {
    return -1;
  }
}

// One stream of a file as ffprobe reports it (MP4 and other containers).
struct FileStream {
  std::string type;   // "video", "audio"
  std::string codec;  // "h264", "hevc", "opus"
  std::string tag;    // the container's codec tag: "avc1", "hvc1", "Opus"
  int width = 0, height = 0;
  double duration_s = -1;  // -1 when ffprobe gives none
};

// The streams of `file` in their order; empty when ffprobe fails.
inline std::vector<FileStream> probe_file_streams(const std::filesystem::path& file) {
  const std::string text = program_output(
      "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name,codec_tag_string,width,height,duration",
                  "-of", "json", file.string()});
  std::vector<FileStream> out;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.contains("streams")) return out;
  for (const auto& s : j["streams"]) {
    FileStream f{s.value("codec_type", ""), s.value("codec_name", ""), s.value("codec_tag_string", ""),
                 s.value("width", 0), s.value("height", 0)};
    try {
      f.duration_s = std::stod(s.value("duration", "-1"));
    } catch (...) {
    }
    out.push_back(f);
  }
  return out;
}

// The flags of the first packet of the first video stream ("K_" for a key
// frame); "" when ffprobe fails.
inline std::string first_video_packet_flags(const std::filesystem::path& file) {
  std::string text = program_output("ffprobe", {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                                                "-show_entries", "packet=flags", "-of", "csv=p=0", file.string()});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// What ffmpeg reports at error level while it decodes all of `file`: ""
// for a file that decodes cleanly.
inline std::string decode_errors(const std::filesystem::path& file) {
  return program_output("ffmpeg", {"-hide_banner", "-v", "error", "-i", file.string(), "-f", "null", "-"}, true);
}

// The lines of ffmpeg's log, at debug level, while it reads and decodes all of
// `file`, that speak of broken continuity or PES sizes; "" when none.
inline std::string demux_complaints(const std::filesystem::path& file) {
  const std::string log =
      program_output("ffmpeg", {"-hide_banner", "-v", "debug", "-i", file.string(), "-f", "null", "-"}, true);
  std::string out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find("ontinuity") != std::string::npos || line.find("PES packet size") != std::string::npos ||
        line.find("packet too") != std::string::npos) {
      out += line + "\n";
    }
    at = end + 1;
  }
  return out;
}

}  // namespace quillory_testing
