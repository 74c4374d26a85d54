#include "app/agent/tools/local.h"

#include <utility>

namespace quillory::agent {
namespace {

badge::Handle with_local_task(badge::Handle handle, const ui_tasks::LocalTask& task) {
  if (!handle.local_task) handle.local_task = [&task] { return !ui_tasks::local_status(task).is_null(); };
  return handle;
}

}  // namespace

Local::Local(badge::Handle badge) : badge(with_local_task(std::move(badge), local_task)) {}

void Local::wire(App& app) {
  app.local_task = &local_task;
  app.badge = &badge;
  app.input = &input;
  app.run_shell = [commands = &commands](const Command& cmd) -> boost::asio::awaitable<Outcome> {
    co_return co_await shell::run(*commands, cmd.args);
  };
}

void Local::stop() {
  input.stop();
  badge.stop();
  commands.stop();
}

}  // namespace quillory::agent
