// quillory: the desktop app. Hosts this computer and views others.
//
// The same program also runs in two child modes, recognised first: the GL
// probe (QUILLORY_GL_PROBE) and the privacy guard (QUILLORY_PRIVACY_GUARD).
// A normal start prepares the environment for GTK and WebKitGTK before either
// is loaded, then runs the app, or, when QUILLORY_RUMBLE_TEST is present (even
// empty), the controller rumble self-test instead.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "app/gl_probe/gl_probe.h"
#include "app/controllers/rumble_selftest.h"
#include "app/lifecycle/run.h"
#include "app/startup/child_modes.h"
#include "app/startup/startup.h"
#include "base/version.h"

// Last: its macros (None, Bool, Status) would leak into the headers above.
#include <X11/Xlib.h>

int main(int argc, char** argv) {
  // First, for the child modes too: a reader that went away (a renderer, a
  // peer's socket, whoever reads our output) fails a write, never the process.
  std::signal(SIGPIPE, SIG_IGN);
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
  if (std::getenv(quillory::startup::kRumbleTestEnv) != nullptr) {
    quillory::controllers::rumble_selftest();
    return 0;
  }
  return quillory::lifecycle::run(argc, argv);
}
