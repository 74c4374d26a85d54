// A process that holds an X11 privacy run until its standard input ends (or
// it is killed), for the tests of what a crash leaves behind. Like the app,
// it ignores SIGPIPE first and is its own guard program.
//
//   quillory_app_host_privacy_x11_helper     # prints "black" or the start error, then waits
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

#include "app/host/hosting/privacy/backend/guard.h"
#include "app/host/hosting/privacy/backend/x11.h"
#include "base/rt/thread.h"

// Last: its macros would leak into the headers above.
#include <X11/Xlib.h>

namespace x11 = quillory::host::privacy::backend::x11;
namespace guard = quillory::host::privacy::backend::guard;

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  XInitThreads();
  if (guard::guard_child()) return 0;
  quillory_base::rt::ThreadSet threads;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  x11::Table table;
  auto started = x11::start({.stop = stop,
                             .notices = {},
                             .spawn = [&](std::string_view name, std::function<void(std::stop_token)> fn) {
                               threads.start(name, std::move(fn));
                             },
                             .guard_program = {}},  // this program: its own guard
                            table.get());
  std::printf("%s\n", started ? "black" : started.error().c_str());
  std::fflush(stdout);
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  stop->store(true);
  return 0;  // the run restores and is joined
}
