// quillory-render: shows one remote video stream, steered through standard
// input and reporting on standard output.
//
// Threads: the main thread (window and presentation), the control thread
// (standard input) and the decode thread (only with an SDP path). run() owns
// the two others and joins them when the presentation ends: the decoder
// first, then the control reader, whose wait for standard input the stop
// ends (render/stoppable_input.h).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <istream>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/version.h"
#include "render/cli.h"
#include "render/control.h"
#include "render/decode.h"
#include "render/linux.h"
#include "render/output.h"
#include "render/state.h"
#include "render/stoppable_input.h"
#include "render/video.h"
#include "render/video_receive.h"

namespace {

using namespace quillory_render;
using namespace quillory_base::short_names;

void on_stop_signal(int) { linux::request_stop(); }

void set_signals() {
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
}

int run(const cli::Options& opts) {
  RendererState& state = shared_state();
  state.PACE = opts.pace;
  state.PACE_CEIL = opts.pace_ceil;
  set_signals();
  // Both are stopped and joined when run() returns, the decoder first.
  const rt::Thread control("render-control", [&state](std::stop_token stop) {
    StoppableInput input(STDIN_FILENO, stop);
    std::istream in(&input);
    control::run(in, state);
  });
  const rt::Thread decoder = opts.sdp_path && !opts.sdp_path->empty()
                                 ? video::start_decode(state, *opts.sdp_path)
                                 : rt::Thread();
  return linux::run_display(opts.wid);
}

}  // namespace

int main(int argc, char** argv) {
  // First, for --probe and --version too: an app that stopped reading our
  // output fails a write, never the process.
  signal(SIGPIPE, SIG_IGN);
  (void)quillory_base::sys::raise_descriptor_limit();  // the system's limit, not the session's default
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const cli::Options opts = cli::parse_args(args, quillory_base::sys::env("QUILLORY_PACE"));
  if (opts.probe) {
    decode::install_ffmpeg_log();
    print_status(decode::probe_json());
    return 0;
  }
  if (opts.version) {
    std::printf("quillory-render %s\n", quillory_base::kVersion);
    return 0;
  }
  decode::install_ffmpeg_log();
  return run(opts);
}
