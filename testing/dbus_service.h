#pragma once

// What the stand-ins for desktop services on a private session bus share:
// the thread that runs a service's own GLib main context, and the
// connection that owns the service's well-known name.
//
//   struct Impl { quillory_testing::BusThread thread; GDBusConnection* conn = nullptr; … };
//   auto ready = impl->thread.start([&] { return setup(); }, [&] { teardown(); });  // both on the thread
//   auto conn = quillory_testing::connect_and_own(address, "org.freedesktop.Notifications", "notification double");
//
// Thread-safety: start() once, from the owner's thread; the setup and
// teardown run on the bus thread, whose main context is its thread default.

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quillory_testing {

// The message of `err`, which is freed; "unknown error" without one.
std::string take_error(GError* err);

// Connects to the bus at `address` as a client and takes the well-known
// `name`; the reason, prefixed with `who`, when it cannot (the name is taken,
// the bus is gone).
std::expected<GDBusConnection*, std::string> connect_and_own(const std::string& address, const char* name,
                                                             std::string_view who);

class BusThread {
 public:
  BusThread();
  // stop().
  ~BusThread();
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  // Runs `setup` on a new thread with the context as its default; when it
  // succeeds the loop runs until this object goes, then `teardown` runs. The
  // result of `setup`, once it has run.
  std::expected<void, std::string> start(std::function<std::expected<void, std::string>()> setup,
                                         std::function<void()> teardown);
  // Quits the loop and joins the thread, which runs the teardown first; at
  // once when it was stopped before or never started.
  void stop();
  GMainContext* context() const { return ctx_; }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace quillory_testing
