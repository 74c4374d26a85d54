// quillory: the desktop app. Hosts this computer and views others.
//
// The same program also runs in two child modes, recognised first: the GL
// probe (QUILLORY_GL_PROBE) and the privacy guard (QUILLORY_PRIVACY_GUARD).
// A normal start prepares the environment for GTK and WebKitGTK before either
// is loaded, then runs the app, or, when QUILLORY_RUMBLE_TEST is present (even
// empty), the controller rumble self-test instead.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include <glib.h>

#include "app/shell/gl_probe/gl_probe.h"
#include "app/shell/lifecycle/auto_connect.h"
#include "app/shell/lifecycle/run.h"
#include "app/shell/startup/child_modes.h"
#include "app/shell/startup/startup.h"
#include "app/viewer/controllers/rumble_selftest.h"
#include "base/sys/sys.h"
#include "base/version.h"

// Last: its macros (None, Bool, Status) would leak into the headers above.
#include <X11/Xlib.h>

int main(int argc, char** argv) {
  // The command line read once, its secrets (a password, a join link) blanked
  // at once: any local user can read it for as long as the process runs.
  auto command_line = quillory::lifecycle::take_command_line(argc, argv);
  // First, for the child modes too: a reader that went away (a renderer, a
  // peer's socket, whoever reads our output) fails a write, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  (void)quillory_base::sys::raise_descriptor_limit();  // the system's limit, not the session's default
  XInitThreads();  // before any X connection: XTest injection runs on threads other than GTK's
  if (quillory::gl_probe::probe_child()) return 0;
  if (quillory::startup::privacy_guard_child()) return 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("quillory %s\n", quillory_base::kVersion);
      return 0;
    }
  }
  g_set_prgname("quillory");
  quillory::startup::ProcessEnvironment env;
  quillory::startup::prepare(env, quillory::startup::Probes::real());
  if (quillory_base::sys::env(quillory::startup::kRumbleTestEnv)) {
    quillory::controllers::rumble_selftest();
    return 0;
  }
  return quillory::lifecycle::run(argc, argv, std::move(command_line));
}
