#pragma once

// Awaiting work on the GTK main thread from a task of the async runtime.
//
//   auto visible = co_await quillory::shell::on_main(*app.main_thread(),
//                                                    [&app] { return app.is_visible("main"); });
//
// The task is suspended, not blocked, while the main thread runs the job.
// Kept apart from main_thread.h so that only code on the runtime pulls in
// Asio. Thread: any task of the runtime; never the main thread itself (the
// main thread must not wait for itself).

#include <boost/asio/awaitable.hpp>

#include "app/shell/gtk/main_thread.h"
#include "base/rt/sync.h"

namespace quillory::shell {

// Runs `f` on the main thread and gives its result; ShellError::LoopEnded
// when the loop ended before the job ran. `f` is moved into the job.
template <class F>
auto on_main(MainThread& main_thread, F f)
    -> boost::asio::awaitable<std::expected<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>,
                                                               std::monostate, std::invoke_result_t<F&>>,
                                            ShellError>> {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto [tx, rx] = quillory_base::rt::Oneshot<V>::make();
  bool posted = main_thread.post([f = std::move(f), tx = std::move(tx)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      (void)tx.send(std::monostate{});
    } else {
      (void)tx.send(f());
    }
  });
  if (!posted) co_return std::unexpected(ShellError::LoopEnded);
  auto got = co_await rx.recv();  // Closed: the job was dropped unrun
  if (!got) co_return std::unexpected(ShellError::LoopEnded);
  co_return std::move(*got);
}

}  // namespace quillory::shell
