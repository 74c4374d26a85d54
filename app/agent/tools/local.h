#pragma once

// What the AI agent's tools keep on this computer for the app's life: the
// record of the UI task started last, the shell commands (their registry and
// keeper), the badge's activity and watch, and the input thread. The agent
// feature owns one and hands it to its workers through the App they run
// over.
//
//   agent::Local local({.app = &app, .executor = ex});   // the badge's handle
//   agent::App tools;
//   local.wire(tools);                                   // the workers' seams reach it
//   account::start_link(agent::link_worker(tools));       // the link task keeps the worker
//   …
//   local.stop();                                        // at quit, while the runtime runs
//
// Thread-safety: wire() and stop() on the owner's thread (not the
// runtime's); each part has its own (see its header).

#include "app/agent/tools/agent.h"
#include "app/agent/tools/badge.h"
#include "app/agent/tools/input.h"
#include "app/agent/tools/shell.h"
#include "app/agent/tools/ui_tasks.h"

namespace quillory::agent {

class Local {
 public:
  // `badge`'s local_task, when empty, reads local_task.
  explicit Local(badge::Handle badge);
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  // Points the seams of `app` at these parts (run_shell included); they must
  // outlive its workers.
  void wire(App& app);
  // Ends what the parts run: the input thread, the badge's watch and the
  // keeper of finished commands (its shells reaped). They stay usable until
  // destroyed: what comes later is refused or done at once.
  void stop();

  ui_tasks::LocalTask local_task;
  shell::Commands commands;
  badge::Badge badge;
  input::InputThread input;  // last: its thread stops before the rest goes
};

}  // namespace quillory::agent
