#pragma once

// The UDP sockets of the test's network namespace, IPv4 and IPv6 alike, as
// `ss` lists them: for tests that a renderer opened its ports, and on
// loopback only.
//
//   auto s = native_view::test::udp_sockets();   // {"127.0.0.1:5004", "127.0.0.1:5005"}
//
// Thread: any.

#include <sstream>
#include <string>
#include <vector>

#include "base/proc/proc.h"
#include "base/short_names.h"

namespace quillory::native_view::test {

// The local addresses ("127.0.0.1:5004") of this namespace's UDP sockets;
// empty when `ss` cannot be run.
inline std::vector<std::string> udp_sockets() {
  proc::Command ss("ss");
  ss.args({"-Huan"}).stdout_to(proc::Stdio::Pipe);
  auto child = proc::spawn(ss);
  if (!child) return {};
  proc::LineReader lines(child->take_stdout());
  std::vector<std::string> out;
  while (auto line = lines.next_line()) {
    if (!*line) break;
    std::istringstream fields(**line);
    std::string state, recv, send, local;
    if (fields >> state >> recv >> send >> local) out.push_back(local);
  }
  (void)child->wait();
  return out;
}

}  // namespace quillory::native_view::test
