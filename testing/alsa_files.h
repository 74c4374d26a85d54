#pragma once

// An ALSA configuration whose "hw" devices are raw files of a test folder:
// capture reads `speaker.raw` (what the attached computer plays), playback
// writes `mic.raw`; both interleaved stereo S16LE at 48 kHz, with no device
// timing (a read or write never waits). Point ALSA_CONFIG_PATH at config()
// before the first device is opened; "hw:CARD=UAC2Gadget,DEV=0" then works.
//
//   quillory_testing::AlsaFiles alsa;
//   quillory_testing::ScopedEnv cfg("ALSA_CONFIG_PATH", alsa.config().string());
//   alsa.tone(48000);                        // one second of 440 Hz to record
//
// Thread: any; the files belong to the object's folder.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory_testing {

class AlsaFiles {
 public:
  AlsaFiles() {
    put_file(config(), fmt::format(
        "pcm.null {{ type null }}\n"
        "pcm.hw {{ @args [ CARD DEV ] @args.CARD {{ type string }} @args.DEV {{ type integer default 0 }}\n"
        "  type asym\n"
        "  playback.pcm {{ type file slave.pcm \"null\" file \"{}\" format \"raw\" }}\n"
        "  capture.pcm {{ type file slave.pcm \"null\" file \"/dev/null\" infile \"{}\" format \"raw\" }} }}\n",
        mic().string(), speaker().string()));
    put_file(speaker(), std::string(4 * 4800, '\0'));
  }

  std::filesystem::path config() const { return dir_.path() / "asound.conf"; }
  std::filesystem::path speaker() const { return dir_.path() / "speaker.raw"; }
  std::filesystem::path mic() const { return dir_.path() / "mic.raw"; }

  // Replaces what capture reads with `frames` frames of a 440 Hz sine of
  // amplitude 8192 in both channels.
  void tone(std::size_t frames) const {
    std::string bytes;
    for (std::size_t i = 0; i < frames; ++i) {
      auto v = static_cast<std::int16_t>(std::sin(static_cast<double>(i) / 48000 * 2 * M_PI * 440) * 8192);
      for (int c = 0; c < 2; ++c) {
        bytes.push_back(static_cast<char>(v & 0xff));
        bytes.push_back(static_cast<char>((v >> 8) & 0xff));
      }
    }
    put_file(speaker(), bytes);
  }

  // The samples playback wrote so far (interleaved).
  std::vector<std::int16_t> played() const {
    std::string raw = slurp(mic());
    std::vector<std::int16_t> out(raw.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                         (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8));
    }
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace quillory_testing
