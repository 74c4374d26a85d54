// Runs the run-time loader in a process of its own, so a test chooses the
// libraries it finds through LD_LIBRARY_PATH. Prints one line per call:
//   pcm_probe opus              two encoders: "ok" or the error, twice
//   pcm_probe open <device>     a capture device: "ok" or the error
//   pcm_probe speaker           a sound capture switched on, off and on again,
//                               then dropped; its log lines on standard output

#include <cstdio>
#include <string_view>

#include <spdlog/sinks/stdout_sinks.h>

#include "base/log/log.h"
#include "desktop_helper/linux/nanokvm/pcm.h"
#include "desktop_helper/linux/nanokvm/sound.h"

namespace pcm = quillory_desktop_helper::linux::nanokvm::pcm;

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "opus") {
    for (int i = 0; i < 2; ++i) {
      auto enc = pcm::Opus::create(128000);
      std::puts(enc ? "ok" : enc.error().c_str());
    }
    return 0;
  }
  if (argc >= 3 && std::string_view(argv[1]) == "open") {
    auto dev = pcm::Pcm::open(argv[2], true, 40000);
    std::puts(dev ? "ok" : dev.error().c_str());
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "speaker") {
    quillory_base::log::set_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()}, "%v");
    {
      quillory_desktop_helper::linux::nanokvm::sound::KvmSound sound;
      sound.set(true, 9);
      sound.set(false, 0);
      sound.set(true, 9);
    }  // joins "kvm-speaker"
    return 0;
  }
  return 2;
}
