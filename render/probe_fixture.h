#pragma once

// The validation clips the renderer decodes to prove a decoder works, and the
// temporary files FFmpeg opens them from.
//
//   for (const Sample& s : samples_for(AV_CODEC_ID_H264)) {
//     auto file = FixtureFile::create(s.bytes, s.extension);
//     if (file) validate(candidate, file->path());
//   }                                  // the file is removed with `file`
//
// The clips are made by render/samples/make-samples.sh and embedded at build
// time. Any thread; file names never repeat within a process.

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quillory_render::probe_fixture {

// One clip. The sample whose name is empty is the codec's primary sample, the
// one candidates are validated on; named ones are tried with the chosen
// decoder only.
struct Sample {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
  std::string_view extension;  // makes FFmpeg pick the right demuxer
};

// The clips of a codec; empty for any codec but H.264, H.265 and AV1.
std::span<const Sample> samples_for(AVCodecID codec);

// A clip written to its own file. Move-only; the file is removed when the
// value is dropped (a failed removal is ignored).
class FixtureFile {
 public:
  // Writes `bytes` to "quillory-probe-<pid>-<n>.<ext>" in TMPDIR (else /tmp),
  // created exclusively with mode 0600; a name that exists is skipped for the
  // next number. Returns the error text when no file could be written.
  static std::expected<FixtureFile, std::string> create(std::span<const std::uint8_t> bytes,
                                                        std::string_view extension);
  // As create, in `dir`.
  static std::expected<FixtureFile, std::string> create_in(const std::filesystem::path& dir,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::string_view extension);

  FixtureFile(FixtureFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  FixtureFile& operator=(FixtureFile&& other) noexcept;
  FixtureFile(const FixtureFile&) = delete;
  FixtureFile& operator=(const FixtureFile&) = delete;
  ~FixtureFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit FixtureFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace quillory_render::probe_fixture
