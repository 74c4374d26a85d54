// quillory-service: the root helper daemon of the desktop app, the device-side
// host of a NanoKVM board and their one-shot commands (desktop_helper/linux).
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/sys/sys.h"
#include "desktop_helper/linux/entry.h"

namespace quillory_service {

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up fails a write, never the process
  (void)quillory_base::sys::raise_descriptor_limit();  // the system's limit, not the starter's default
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto r = quillory_desktop_helper::linux::entry(args);
  if (!r) {
    std::fprintf(stderr, "Quillory desktop service: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace quillory_service

int main(int argc, char** argv) { return quillory_service::main(argc, argv); }
