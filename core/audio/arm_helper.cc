// Test helper: arms the null-sink redirect, prints "armed" and waits to be
// killed, as a host that crashes with its output redirected.
#include <unistd.h>

#include <cstdio>

#include "core/audio/sink_unix.h"

int main() {
  auto armed = quillory_core::audio::sink_unix::arm(quillory_core::audio::settings::ChannelLayout::Stereo);
  std::puts(armed ? "armed" : "failed");
  std::fflush(stdout);
  for (;;) ::pause();
}
