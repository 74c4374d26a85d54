// Runs the run-time loader in a process of its own, so a test chooses the
// libraries it finds through LD_LIBRARY_PATH. Prints one line per call:
//   pcm_probe opus              two encoders: "ok" or the error, twice
//   pcm_probe open <device>     a capture device: "ok" or the error

#include <cstdio>
#include <string_view>

#include "desktop_helper/linux/nanokvm/pcm.h"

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
  return 2;
}
