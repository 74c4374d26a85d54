#pragma once

// The GTK 3 drag source or drop target of gtk_dnd_peer_main.cc in a process
// of its own, for tests of the drop source, the drag watch and the app's
// file drops. The peer says "ready" once its window is up, then what it
// saw, one line each; it ends when its input closes.
//
//   auto peer = dragdrop::x11::test::start_dnd_peer(QUILLORY_GTK_DND_PEER, {"target"});
//   ASSERT_TRUE(peer) << peer.error();
//   EXPECT_EQ(peer->line(), "begun");
//   auto status = peer->end();
//
// Thread: the test's.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/proc/proc.h"
#include "testing/child.h"

namespace quillory::dragdrop::x11::test {

// How long a peer has for each line it says.
inline constexpr std::chrono::seconds kPeerLine{30};

struct DndPeer {
  quillory_base::proc::Child child;
  quillory_base::proc::Fd out;

  // The peer's next line (without the newline) within kPeerLine; nothing
  // when none came.
  std::optional<std::string> line() const { return quillory_testing::read_line(out.get(), kPeerLine); }
  // Closes the peer's input and waits for it to end.
  std::expected<quillory_base::proc::ExitStatus, std::string> end() {
    child.stdin_pipe().reset();
    return child.wait();
  }
};

// Starts `program` with `args` ("source" and the paths it drags, or
// "target") on `display` (the test's DISPLAY when none is given), its
// errors dropped, and waits for its "ready". Errors: the spawn's text, or
// "the peer did not say ready" with what it said instead.
inline std::expected<DndPeer, std::string> start_dnd_peer(const std::string& program, std::vector<std::string> args,
                                                          std::optional<std::string> display = std::nullopt) {
  namespace proc = quillory_base::proc;
  proc::Command cmd(program);
  cmd.args(std::move(args));
  if (display) cmd.env("DISPLAY", *display);
  cmd.stdin_from(proc::Stdio::Pipe).stdout_to(proc::Stdio::Pipe).stderr_to(proc::Stdio::Null).die_with_parent();
  auto child = proc::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  DndPeer peer{std::move(*child), {}};
  peer.out = peer.child.take_stdout();
  if (auto said = peer.line(); said != "ready")
    return std::unexpected("the peer did not say ready: " + said.value_or("(nothing)"));
  return peer;
}

}  // namespace quillory::dragdrop::x11::test
