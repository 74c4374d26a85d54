#pragma once

// Waits on the GTK main thread until a shell has handed its backend
// listeners every event emitted so far: the events of one thread arrive in
// order, so once a marker event posted last is in, so is all before it.
//
//   quillory::auth::test::DeliveredEvents events(*app_);   // once the shell is made
//   run_the_code();
//   events.deliver_all();
//
// Thread: the GTK main thread. The shell keeps the marker's listener for its
// life; the flag that listener sets is shared, so it may outlive this object.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/shell/gtk/shell.h"

namespace quillory::auth::test {

class DeliveredEvents {
 public:
  explicit DeliveredEvents(shell::App& app) : app_(app) {
    app.listen(kMarker, [seen = seen_](const std::string&) { *seen = true; });
  }
  DeliveredEvents(const DeliveredEvents&) = delete;
  DeliveredEvents& operator=(const DeliveredEvents&) = delete;

  // A fatal failure (of this call) when the marker is not in within 10 s.
  void deliver_all() {
    app_.main_thread()->post([app = &app_] { app->emit(kMarker, "null"); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!*seen_ && std::chrono::steady_clock::now() < until) gtk_main_iteration_do(TRUE);
    ASSERT_TRUE(*seen_);
    *seen_ = false;
  }

 private:
  static constexpr char kMarker[] = "test-marker";

  shell::App& app_;
  std::shared_ptr<bool> seen_ = std::make_shared<bool>(false);
};

}  // namespace quillory::auth::test
